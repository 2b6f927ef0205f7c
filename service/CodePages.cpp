/*
 * Builds the HTML pages for a code: its viewer page with the states before and instead of it, the
 * customisation forms, the not-found page and a small text download. Each page function assembles
 * escaped fragments, and html() wraps them with the style sheet, the optional inline script and
 * the security headers. Helpers that take plain text, such as pageHeader(), escape it themselves,
 * while html() inserts its header, main and extra head markup as given. Base paths are escaped
 * once on entry and are joined directly to the id, so they must end in a slash.
 */
#include "CodePages.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace {

// Escapes <, >, & and the double quote but not the single quote, so attributes filled with the
// result must use double quotes.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// Many percent signs here are followed by other text; html() inserts the sheet in a single arg()
// call, which does not search inserted text for place markers. The class names are shared with the
// markup and with viewerScript, which sets "done" on the progress bar. The scan card is hidden
// until the window is 900 pixels wide, as on a phone's own screen the code is of little use.
// html() reads the sheet as Latin-1, so it must stay ASCII.
const char *const styleSheet = R"CSS(
:root{--ink:#1c1c1e;--muted:#5d5f66;--line:#e2e2e6;--accent:#0b57d0;--paper:#fff;--ground:#f4f4f6}
*{box-sizing:border-box}
body{margin:0;font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);background:var(--ground)}
header,main{max-width:1240px;margin:0 auto;padding:0 16px}
header{padding-top:14px}
.brand{margin:0;font-size:12px;font-weight:600;letter-spacing:.1em;text-transform:uppercase;color:var(--muted)}
h1{margin:2px 0 0;font-size:24px;line-height:1.2;overflow-wrap:anywhere}
.sub{margin:2px 0 0;color:var(--muted);font-size:14px}
.cta{display:inline-block;margin-top:6px;padding:3px 10px;border-radius:999px;background:var(--ink);color:#fff;font-size:14px;overflow-wrap:anywhere}
main{display:grid;gap:14px;padding-top:12px;padding-bottom:24px}
model-viewer{position:relative;display:block;width:100%;height:62vh;min-height:300px;max-height:600px;background:var(--paper);border:1px solid var(--line);border-radius:16px;--poster-color:transparent}
.poster{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;color:var(--muted);font-size:15px}
.progress{position:absolute;left:16px;right:16px;top:12px;height:4px;border-radius:2px;background:var(--line);overflow:hidden}
.progress.done{display:none}
.progress>div{height:100%;width:0;background:var(--accent);transition:width .2s}
.ar{position:absolute;left:50%;bottom:16px;transform:translateX(-50%);border:0;border-radius:999px;padding:12px 22px;background:var(--accent);color:#fff;font:600 16px system-ui,sans-serif;box-shadow:0 2px 8px rgba(0,0,0,.25)}
.card{background:var(--paper);border:1px solid var(--line);border-radius:16px;padding:14px 16px}
.card h2{margin:0 0 4px;font-size:13px;font-weight:600;letter-spacing:.06em;text-transform:uppercase;color:var(--muted)}
.card p{margin:0}
.size{font-size:20px;font-weight:600}
.note{color:var(--muted);font-size:14px}
.files{display:flex;flex-wrap:wrap;gap:8px;margin-top:4px}
.files a,.button{display:inline-block;padding:9px 14px;border-radius:10px;border:1px solid var(--line);background:var(--ground);color:var(--accent);text-decoration:none;font-weight:600;font-size:15px}
.scan{display:none}
.scan img{display:block;width:180px;height:180px;margin:6px 0;image-rendering:pixelated}
.status{font-size:18px}
progress{width:100%;height:10px;margin-top:10px;accent-color:var(--accent)}
form{display:grid;gap:10px;max-width:460px}
label{display:grid;gap:4px;font-weight:600;font-size:14px}
input{font:inherit;font-weight:400;padding:9px 10px;border:1px solid #c9c9cf;border-radius:10px;background:#fff;width:100%}
input[type=color]{height:44px;padding:4px}
button[type=submit]{font:600 16px system-ui,sans-serif;padding:11px 16px;border:0;border-radius:10px;background:var(--accent);color:#fff}
.message{padding:10px 12px;border-radius:10px;background:#e7f4ea;color:#14532d}
.message.refused{background:#fdecea;color:#7a1c14}
.preview img{width:160px;height:160px}
.stack,aside{display:grid;gap:14px}
@media (min-width:900px){
main{grid-template-columns:minmax(0,1fr) 300px;align-items:start}
model-viewer{height:calc(100vh - 120px);max-height:680px}
.scan{display:block}
h1{font-size:28px}
}
)CSS";

// Follows the job's status and turns the page into the viewer when the model is ready.
const char *const modelingScript = R"JS(
(() => {
  const text = document.getElementById('modeling');
  const meter = document.getElementById('meter');
  const poll = async () => {
    try {
      const reply = await fetch(text.dataset.status, {cache: 'no-store'});
      if (reply.ok) {
        const status = await reply.json();
        if (status.state !== 'modeling') { location.reload(); return; }
        const percent = Math.floor(status.fraction * 100);
        text.textContent = 'The 3D model is being built from the video: ' + status.stageText + ', ' + percent + ' %';
        meter.value = percent;
      }
    } catch (e) { /* the service is away for a moment: ask again */ }
    setTimeout(poll, 2000);
  };
  setTimeout(poll, 2000);
})();
)JS";

// model-viewer's loading progress on the page's own bar.
const char *const viewerScript = R"JS(
(() => {
  const viewer = document.getElementById('viewer');
  const progress = viewer.querySelector('.progress');
  viewer.addEventListener('progress', (event) => {
    const done = event.detail.totalProgress;
    progress.firstElementChild.style.width = (done * 100) + '%';
    progress.classList.toggle('done', done >= 1);
  });
  viewer.addEventListener('error', () => {
    viewer.querySelector('.poster').textContent = 'The 3D view cannot be shown here; the files are below.';
  });
})();
)JS";

// A source expression for the Content-Security-Policy, with the single quotes its syntax demands.
// The browser hashes the exact bytes between the script tags, so `text` must reach the page
// unchanged. That holds only for ASCII scripts: html() reads them as Latin-1 and sends UTF-8,
// which would turn any other character into different bytes.
QByteArray sha256(const char *text)
{
    return "'sha256-" + QCryptographicHash::hash(QByteArray(text), QCryptographicHash::Sha256).toBase64() + '\'';
}

// The title and the module script's address are escaped here; the header, main and extra head
// markup are not, so callers must escape whatever text they put into them. `script` may be null,
// and then the page gets no inline script.
HttpResponse html(const QString &title, const QString &headerHtml, const QString &mainHtml, const char *script = nullptr,
                  const QString &headExtra = {}, const QString &moduleScript = {})
{
    HttpResponse r;
    r.contentType = "text/html; charset=utf-8";
    // All three values go in with one arg() call: chained calls would search the inserted title
    // and style sheet for further markers.
    QString page = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">%1"
                                  "<title>%2</title>\n<style>%3</style>\n")
                       .arg(headExtra, esc(title), QString::fromLatin1(styleSheet));
    if (!moduleScript.isEmpty())
        page += QStringLiteral("<script type=\"module\" src=\"%1\"></script>\n").arg(esc(moduleScript));
    page += QStringLiteral("</head>\n<body>\n<header>%1</header>\n<main>%2</main>\n").arg(headerHtml, mainHtml);
    // No space or line break may be added between the tags, or the script would no longer match
    // its hash in the policy and the browser would refuse to run it.
    if (script)
        page += QStringLiteral("<script>%1</script>\n").arg(QString::fromLatin1(script));
    page += QStringLiteral("</body></html>\n");
    r.body = page.toUtf8();
    // Only what the service itself serves, and only the page's own inline code.
    // model-viewer writes styles of its own and compiles its mesh decoder (WebAssembly).
    QByteArray policy = "default-src 'self'; img-src 'self' data: blob:; connect-src 'self' data: blob:; "
                        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'self'; "
                        "style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'";
    // The hash is appended to the last directive, so script-src must stay at the end of the
    // policy. Inline event handlers in the markup would not run under it, which is why the scripts
    // use addEventListener().
    if (script)
        policy += ' ' + sha256(script);
    r.headers.append({"Content-Security-Policy", policy});
    r.headers.append({QByteArray("X-Content-Type-Options"), QByteArray("nosniff")});
    // A browser may keep the page but must ask again before using it, because the same address
    // shows the progress first and the viewer later.
    r.headers.append({QByteArray("Cache-Control"), QByteArray("no-cache")});
    return r;
}

// Takes plain text and escapes it: passing text that is already escaped would show the entities.
// Without a call to action the whole badge is left out rather than shown empty.
QString pageHeader(const QString &heading, const QString &subtitle, const QString &callToAction = {})
{
    QString header = QStringLiteral("<p class=\"brand\">Elomir</p>\n<h1 id=\"title\">%1</h1>\n<p class=\"sub\">%2</p>")
                         .arg(esc(heading), esc(subtitle));
    if (!callToAction.isEmpty())
        header += QStringLiteral("\n<p class=\"cta\" id=\"call-to-action\">%1</p>").arg(esc(callToAction));
    return header;
}

// Returned unescaped, since it serves as page title, heading and alternative text, each escaped
// where it is used. Together with codeSubtitle() it keeps the id visible: in the heading while
// there is no title, in the subtitle once there is one.
QString codeHeading(const QString &id, const CodeCustomisation &c)
{
    return c.title.isEmpty() ? QStringLiteral("Elomir %1").arg(id) : c.title;
}

QString codeSubtitle(const QString &id, const CodeCustomisation &c)
{
    return c.title.isEmpty() ? QStringLiteral("A 3D model to place in your room") : QStringLiteral("Elomir %1").arg(id);
}

// The code beside the viewer, for a person at a desk to scan with a phone.
QString scanCard(const QString &id, const QString &basePath)
{
    // Both values are inserted as they are, so the base path must already be escaped. The style
    // sheet decides whether the card is seen.
    return QStringLiteral("<section class=\"card scan\" id=\"scan\"><h2>On your phone</h2>"
                          "<img src=\"%2%1/ar?size=360\" width=\"180\" height=\"180\" alt=\"The code of Elomir %1\">"
                          "<p class=\"note\">Scan the code with your phone's camera to place the model in your room.</p></section>")
        .arg(id, basePath);
}

// Encodes reserved characters as well, so that a title cannot break up the address fragment it
// goes into: "Cups & mugs" becomes "Cups%20%26%20mugs".
QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace

namespace CodePages {

QString modelFileName(const QString &takeName)
{
    // Drops any folders and only the last suffix: "my.cup.mov" becomes "my.cup.usdz".
    return QFileInfo(takeName).completeBaseName() + QStringLiteral(".usdz");
}

QString sizeText(const QVector3D &metres)
{
    auto cm = [](float m) { return QString::number(double(m) * 100, 'f', 1); };
    // Y is the height, so the order is x, z, y to read as width, depth and height: (0.1, 0.25,
    // 0.08) gives "10.0 × 8.0 × 25.0 cm".
    return QStringLiteral("%1 × %2 × %3 cm").arg(cm(metres.x()), cm(metres.z()), cm(metres.y()));
}

HttpResponse notFoundPage(const QString &message)
{
    // The message goes to pageHeader() as plain text but is escaped here for the main part, which
    // html() inserts as given.
    HttpResponse r = html(QStringLiteral("Not found"), pageHeader(QStringLiteral("Not found"), message),
                          QStringLiteral("<section class=\"card\"><p>%1</p></section>").arg(esc(message)));
    r.status = 404;
    return r;
}

// Chooses one of four pages, and the order of the tests matters: a running job comes first, then a
// failed one, then a code without a model to show, and last the viewer. A job in any other state
// falls through to the tests of the model.
HttpResponse codePage(const CodePage &given)
{
    // A copy, so that the base path can be escaped once for all the fragments below without
    // touching the caller's page.
    CodePage p = given;
    p.basePath = esc(p.basePath); // goes into attributes as it is from here on
    const QString heading = codeHeading(p.id, p.customisation);
    const QString header = pageHeader(heading, codeSubtitle(p.id, p.customisation), p.customisation.callToAction);
    const QString original = QStringLiteral("<a id=\"model\" href=\"%2%1/model\">The file as captured</a>").arg(p.id, p.basePath);

    if (p.modeling && p.modeling->state == ModelingStatus::State::modeling) {
        // Rounded down like Math.floor() in modelingScript, so the first poll does not make the
        // number jump: 0.426 shows as 42 in both.
        const int percent = int(p.modeling->fraction * 100);
        // The first arg() call fills markers 1 to 3; each later call fills the lowest marker left,
        // so the percentage goes into all three places marked 4 and the scan card into 5. The ids
        // "modeling" and "meter" and the data-status address are what modelingScript works with.
        const QString main =
            QStringLiteral("<section class=\"card\"><h2>Building the 3D model</h2>"
                           "<p class=\"status\" id=\"modeling\" data-status=\"%2%1/status\">The 3D model is being built from the video: %3, %4 %</p>"
                           "<progress id=\"meter\" max=\"100\" value=\"%4\">%4 %</progress>"
                           "<p class=\"note\">This page turns into the 3D view by itself when the model is ready.</p></section>\n"
                           "<aside>%5</aside>")
                .arg(p.id, p.basePath, esc(ModelingStatus::stageText(p.modeling->stage)))
                .arg(percent)
                .arg(scanCard(p.id, p.basePath));
        // Without JavaScript the page reloads itself now and then.
        return html(heading, header, main, modelingScript, QStringLiteral("<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>"));
    }
    // This page has no script and no refresh, so it stays as it is until somebody loads it again.
    if (p.modeling && p.modeling->state == ModelingStatus::State::failed) {
        const QString main = QStringLiteral("<section class=\"card\"><h2>No 3D model</h2>"
                                            "<p class=\"status\" id=\"modeling\">The 3D model could not be built from the video: %1</p></section>\n"
                                            "<aside>%2</aside>")
                                 .arg(esc(p.modeling->publicError()), scanCard(p.id, p.basePath));
        return html(heading, header, main);
    }
    if (!p.model) {
        // Without an error the file is simply offered under its own name; with one, the reason is
        // shown beside the link to the file as captured.
        const QString what = p.modelError.isEmpty()
            ? QStringLiteral("<section class=\"card\"><h2>The file</h2><p class=\"files\"><a id=\"model\" href=\"%2%1/model\">%3</a></p></section>")
                  .arg(p.id, p.basePath, esc(p.fileName))
            : QStringLiteral("<section class=\"card\"><h2>No 3D view</h2><p id=\"model-error\">This Elomir's model cannot be shown: %1</p>"
                             "<p class=\"files\">%2</p></section>")
                  .arg(esc(p.modelError), original);
        // arg() applies only to the literal here, not to `what`, so text already in `what` is not
        // searched for markers.
        return html(heading, header, what + QStringLiteral("\n<aside>%1</aside>").arg(scanCard(p.id, p.basePath)));
    }

    // Quick Look's banner comes from the USDZ address's fragment.
    QString iosSrc = QStringLiteral("%2%1/model.usdz").arg(p.id, p.basePath);
    QStringList banner;
    // Empty settings are left out altogether, and with both empty the address gets no fragment.
    // Title "Mug" and call "Buy now" give "#checkoutTitle=Mug&callToAction=Buy%20now".
    if (!p.customisation.title.isEmpty())
        banner << QStringLiteral("checkoutTitle=") + percentEncoded(p.customisation.title);
    if (!p.customisation.callToAction.isEmpty())
        banner << QStringLiteral("callToAction=") + percentEncoded(p.customisation.callToAction);
    if (!banner.isEmpty())
        iosSrc += '#' + banner.join('&');
    // The file as captured is offered along with the two viewer formats; its link is ready-made
    // markup and must not be escaped again.
    const QString files = QStringLiteral("<p class=\"files\"><a id=\"glb\" href=\"%2%1/model.glb\" download>glb (Android, web)</a>"
                                         "<a id=\"usdz\" href=\"%2%1/model.usdz\" download>USDZ (iPhone, iPad)</a>%3</p>")
                              .arg(p.id, p.basePath, original);
    // All eight values go in with one arg() call. This matters for the ios-src address: its
    // percent codes, such as %20, would be taken for place markers by a later call in a chain.
    // viewerScript needs the id "viewer", the classes "poster" and "progress", and the bar as the
    // first child inside "progress". The fixed AR scale keeps the model at the real size stated
    // beside it.
    const QString main =
        QStringLiteral("<model-viewer id=\"viewer\" src=\"%2%1/model.glb\" ios-src=\"%3\" alt=\"3D model of %4\" "
                       "camera-controls touch-action=\"pan-y\" shadow-intensity=\"1\" ar ar-modes=\"webxr scene-viewer quick-look\" "
                       "ar-scale=\"fixed\" ar-placement=\"floor\" interaction-prompt=\"none\">"
                       "<div slot=\"poster\" class=\"poster\">Loading the 3D model…</div>"
                       "<div slot=\"progress-bar\" class=\"progress\"><div></div></div>"
                       "<button slot=\"ar-button\" class=\"ar\" id=\"ar-button\">View in AR</button>"
                       "</model-viewer>\n"
                       "<aside><section class=\"card\"><h2>Real size</h2><p class=\"size\" id=\"size\">%5</p>"
                       "<p class=\"note\">width × depth × height</p><p class=\"note\" id=\"size-source\">%6</p></section>\n"
                       "<section class=\"card\"><h2>Download the model</h2>%7"
                       "<noscript><p class=\"note\">Turn on JavaScript to see the model in 3D.</p></noscript></section>\n%8</aside>")
            .arg(p.id, p.basePath, esc(iosSrc), esc(heading), sizeText(p.model->size), esc(p.sizeSource), files,
                 scanCard(p.id, p.basePath));
    // Without JavaScript there is no 3D view: the page is the size and the files.
    return html(heading, header, main, viewerScript, QStringLiteral("<noscript><style>model-viewer{display:none !important}</style></noscript>"),
                p.modelViewerScript);
}

// The kinds customisationPage() is meant for. It puts the kind into an address unescaped and shows
// the design form for any value it does not know, so the kind must be checked with this first.
bool isCustomisationKind(const QString &kind)
{
    return QStringList{QStringLiteral("scale"), QStringLiteral("banner"), QStringLiteral("design")}.contains(kind);
}

HttpResponse customisationPage(const CustomisationPage &given)
{
    CustomisationPage p = given;
    p.basePath = esc(p.basePath);
    const CodeCustomisation &c = p.customisation;
    const QString title = p.kind == QLatin1String("scale")    ? QStringLiteral("Scale your model")
                          : p.kind == QLatin1String("banner") ? QStringLiteral("Customise the banner")
                                                              : QStringLiteral("Design your Elomir");
    // The download comes first: the app's web view saves it.
    QString main = QStringLiteral("<section class=\"card\"><p class=\"files\"><a id=\"download\" href=\"%2apis/customisation_download.php?id=%1&amp;page=%3\">Download</a>"
                                  "<a class=\"button\" id=\"page\" href=\"%2%1\">See the page</a></p></section>\n")
                       .arg(p.id, p.basePath, p.kind);
    // An empty message adds nothing. A message without `saved` gets the "refused" class and with
    // it the red colours.
    if (!p.message.isEmpty())
        main += QStringLiteral("<p class=\"message%2\" id=\"message\">%1</p>\n").arg(esc(p.message), p.saved ? QString() : QStringLiteral(" refused"));
    QString fields, result;
    if (p.kind == QLatin1String("scale")) {
        // The height set by the owner wins, then the model's own height in centimetres, then 0,
        // which leaves the field blank. A model 0.253 m high is offered as "25.3"; one decimal
        // matches the field's step of 0.1.
        const double shownHeight = c.heightCm > 0 ? c.heightCm : p.model ? double(p.model->size.y()) * 100 : 0;
        fields = QStringLiteral("<label>Real height of the model (cm)<input name=\"heightCm\" type=\"number\" min=\"%1\" max=\"%2\" step=\"0.1\" required value=\"%3\"></label>")
                     .arg(CodeCustomisation::minHeightCm)
                     .arg(CodeCustomisation::maxHeightCm)
                     .arg(shownHeight > 0 ? QString::number(shownHeight, 'f', 1) : QString());
        result = p.model ? QStringLiteral("<p>Real size now: <span id=\"size\">%1</span> (width × depth × height)</p>").arg(sizeText(p.model->size))
                         : QStringLiteral("<p id=\"size\">This Elomir has no model to scale yet.</p>");
    } else if (p.kind == QLatin1String("banner")) {
        // The length limits are those read() cuts to, so what the browser lets through is not
        // shortened later.
        fields = QStringLiteral("<label>Title<input name=\"title\" maxlength=\"%1\" value=\"%2\"></label>"
                                "<label>Call to action<input name=\"callToAction\" maxlength=\"%3\" value=\"%4\"></label>")
                     .arg(CodeCustomisation::maxTitleLength)
                     .arg(esc(c.title))
                     .arg(CodeCustomisation::maxCallToActionLength)
                     .arg(esc(c.callToAction));
        // Falls back to the same text as codeHeading(), so the preview shows the heading the page
        // will have.
        result = QStringLiteral("<p>Shown on the page and in the AR view's banner: <strong id=\"banner-title\">%1</strong> "
                                "<span class=\"cta\" id=\"banner-call\">%2</span></p>")
                     .arg(esc(c.title.isEmpty() ? QStringLiteral("Elomir %1").arg(p.id) : c.title), esc(c.callToAction));
    } else {
        // name() gives #rrggbb, the form a colour input requires for its value.
        fields = QStringLiteral("<label>Code colour<input name=\"foreground\" type=\"color\" value=\"%1\"></label>"
                                "<label>Background<input name=\"background\" type=\"color\" value=\"%2\"></label>")
                     .arg(c.foreground.name(), c.background.name());
        // Loads the code's image from the service instead of drawing the colours here, so it shows
        // the code as it is served now, not unsaved choices in the form.
        result = QStringLiteral("<div class=\"preview\"><img id=\"code-image\" src=\"%2%1/ar?size=320\" alt=\"The code of Elomir %1\"></div>").arg(p.id, p.basePath);
    }
    // The form has no action, so it posts to the address of the page itself, which the policy's
    // form-action allows. The key field is never filled in by the page and has to be typed for
    // each save. One arg() call fills both parts, so the owner's texts inside them are not
    // searched for markers.
    main += QStringLiteral("<section class=\"card\"><h2>Now</h2>%1</section>\n"
                           "<section class=\"card\"><form method=\"post\">%2"
                           "<label>API key of the account this Elomir is saved to<input name=\"apiKey\" type=\"password\" autocomplete=\"off\" required></label>"
                           "<button type=\"submit\">Save</button></form></section>")
                .arg(result, fields);
    // No script is passed, so the policy carries no hash and the form works without JavaScript.
    // The title goes in as plain text twice, because html() and pageHeader() each escape it.
    return html(title, pageHeader(title, QStringLiteral("Elomir %1").arg(p.id)), QStringLiteral("<div class=\"stack\">%1</div>").arg(main));
}

// A short text naming the code and the kind, not the values set. "attachment" makes the browser
// save it: id "abc" and kind "scale" give "elomir-abc-scale.txt". Both go into the header as they
// are, so neither may hold quotes or line breaks.
HttpResponse customisationDownload(const QString &id, const QString &kind)
{
    HttpResponse r;
    r.headers.append({"Content-Disposition", QStringLiteral("attachment; filename=\"elomir-%1-%2.txt\"").arg(id, kind).toUtf8()});
    r.body = QStringLiteral("Elomir %1, %2 settings\n").arg(id, kind).toUtf8();
    return r;
}

} // namespace CodePages
