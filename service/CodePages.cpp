/*
 * Builds the HTML pages for a code and its customisation choices, plus a small text download, as
 * ready HttpResponse values. The page builders all end in html(), which escapes the title but
 * inserts body and head markup unchanged, so names and messages are escaped before they get there.
 * Ids and kinds are inserted as they are and must be checked by the caller. Nothing here keeps
 * state.
 */
#include "CodePages.h"

#include <QFileInfo>
#include <QStringList>

namespace {
HttpResponse html(const QString &title, const QString &bodyHtml, const QString &headHtml = {})
{
    HttpResponse r;
    r.contentType = "text/html; charset=utf-8";
    // The three-string arg() fills all markers in one pass, so a title containing "%2" stays plain
    // text.
    r.body = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">%3<title>%1</title></head>\n"
                            "<body>\n<h1>%1</h1>\n%2\n</body></html>\n")
                 .arg(title.toHtmlEscaped(), bodyHtml, headHtml)
                 .toUtf8();
    return r;
}
} // namespace

namespace CodePages {

QString modelFileName(const QString &takeName)
{
    // Only the last suffix is replaced: "kitchen.v2.mov" becomes "kitchen.v2.usdz".
    return QFileInfo(takeName).completeBaseName() + QStringLiteral(".usdz");
}

HttpResponse codePage(const QString &id, const CodeStore::Code &code, const std::optional<ModelingStatus> &modeling,
                      const QString &basePath)
{
    const QString image = QStringLiteral("<img src=\"%2%1/ar?default=1&amp;size=1000\" alt=\"code\">").arg(id, basePath);
    // No modeling status means the stored file itself is what the link offers, under its own name.
    if (!modeling)
        return html(code.name, QStringLiteral("<p>Elomir %1</p>\n<p><a href=\"%2%1/model\">%3</a></p>\n%4")
                                   .arg(id, basePath, code.name.toHtmlEscaped(), image));
    switch (modeling->state) {
    // The percentage is cut, not rounded: a fraction of 0.426 shows as 42. The refresh tag reloads
    // this page every five seconds; the ready and failed pages leave it out, which ends the
    // reloading.
    case ModelingStatus::State::modeling:
        // The page follows the job by itself.
        return html(code.name,
                    QStringLiteral("<p>Elomir %1</p>\n<p id=\"modeling\">The 3D model is being built from the video: %2, %3 %</p>\n%4")
                        .arg(id, ModelingStatus::stageText(modeling->stage).toHtmlEscaped())
                        .arg(int(modeling->fraction * 100))
                        .arg(image),
                    QStringLiteral("<meta http-equiv=\"refresh\" content=\"5\">"));
    case ModelingStatus::State::ready:
        return html(code.name, QStringLiteral("<p>Elomir %1</p>\n<p><a id=\"model\" href=\"%2%1/model\">%3</a></p>\n%4")
                                   .arg(id, basePath, modelFileName(code.name).toHtmlEscaped(), image));
    case ModelingStatus::State::failed:
        return html(code.name, QStringLiteral("<p>Elomir %1</p>\n<p id=\"modeling\">The 3D model could not be built from the video: %2</p>\n%3")
                                   .arg(id, modeling->error.toHtmlEscaped(), image));
    }
    // Reached only if the state holds a value outside the cases above.
    return HttpResponse::text(500, "Error: unknown modeling state");
}

bool isCustomisationKind(const QString &kind)
{
    return QStringList{QStringLiteral("scale"), QStringLiteral("banner"), QStringLiteral("design")}.contains(kind);
}

HttpResponse customisationPage(const QString &id, const QString &kind, const QString &basePath)
{
    // Any kind other than the first two gets the design title, so an unknown kind is not noticed
    // here.
    const QString title = kind == QLatin1String("scale")    ? QStringLiteral("Scale your model")
                          : kind == QLatin1String("banner") ? QStringLiteral("Customise the banner")
                                                            : QStringLiteral("Design your Elomir");
    return html(title, QStringLiteral("<p>Elomir %1</p>\n<p><a id=\"download\" href=\"%2apis/customisation_download.php?id=%1&amp;page=%3\">Download</a></p>")
                           .arg(id, basePath, kind));
}

HttpResponse customisationDownload(const QString &id, const QString &kind)
{
    HttpResponse r;
    r.headers.append({"Content-Disposition", QStringLiteral("attachment; filename=\"elomir-%1-%2.txt\"").arg(id, kind).toUtf8()});
    r.body = QStringLiteral("Elomir %1, %2 settings\n").arg(id, kind).toUtf8();
    return r;
}

} // namespace CodePages
