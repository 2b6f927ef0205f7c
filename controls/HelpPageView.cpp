/*
 * Supplies the help screen with its tutorial pages, a link to the web site and the names spoken by
 * screen readers. The host name in the environment's service settings feeds both the first page's
 * text and the link, and the pictures come from the environment's resources. Closing goes through
 * a binding to a flag that another screen owns, so this class keeps no open or closed state
 * itself.
 */
#include "HelpPageView.h"

#include "Device.h"

HelpPageView::HelpPageView(const ScreenEnvironment &environment, BoolBinding showInfo, QObject *parent)
    : QObject(parent), environment_(environment), showInfo_(std::move(showInfo))
{
}

// Builds the list anew on each call, since the first page's text contains the host; the other
// pages are fixed. The empty first entry of each list yields the empty line above its items.
QList<TutorialPage> HelpPageView::pages(const QString &webHost)
{
    // Shown as they are: these pages are not translated. Each caption starts on a new
    // line and each list with an empty line.
    return {
        {QStringLiteral("What is an Elomir?"), QStringLiteral("Elomir"),
         QStringLiteral("\nAn Elomir is a type of QR Code that contains the necessary information to generate an "
                        "Augmented Reality experience. It operates without the need for an app on smartphones and "
                        "AR/VR headsets."),
         QStringLiteral("How to set an Elomir on your ") + webHost + QStringLiteral(" dashboard:"),
         {QString(), QStringLiteral("- Get your API key at ") + webHost,
          QStringLiteral("- In the app click on the 'API key' button"), QStringLiteral("  or"),
          QStringLiteral("- Press an Elomir, then click 'Save on Elomir'")}},
        {QStringLiteral("Object Tips"), QStringLiteral("ObjectTips"),
         QStringLiteral("\nMaterials that are opaque with varied surface patterns produce the best scanning results. "
                        "Capture every angle of your object by following a series of circular paths."),
         QStringLiteral("Optimal object characteristics:"),
         {QString(), QStringLiteral("- Larger than 8cm (3in) in each dimension"),
          QStringLiteral("- Matte, non-reflective surfaces"), QStringLiteral("- Non-transparent")}},
        {QStringLiteral("Environment Tips"), QStringLiteral("EnvironmentTips"),
         QStringLiteral("\nEnsure consistent, high-quality lighting and a stable environment for scanning. If "
                        "scanning outdoors, cloudy days are ideal."),
         QStringLiteral("Optimal environment characteristics:"),
         {QString(), QStringLiteral("- Soft, consistent lighting"),
          QStringLiteral("- Sufficient space surrounding the object"),
          QStringLiteral("- Stable environmental conditions")}},
        {QStringLiteral("Quality Tips"), QStringLiteral("QualityTips"),
         QStringLiteral("\nFor better quality, stay close to the object, use the white button for extra photos, and "
                        "place the object on a contrasting surface."),
         QStringLiteral("Tips for better quality:"),
         {QString(), QStringLiteral("- Don't move far from the object"),
          QStringLiteral("- Use the white button to take extra photos"),
          QStringLiteral("- Surface with a different color")}},
    };
}

QVariantList HelpPageView::pageData() const
{
    QVariantList result;
    for (const TutorialPage &page : pages(environment_.serviceSettings.webHost)) {
        // The image name doubles as the file name, so "ObjectTips" looks for ObjectTips.png.
        // Without resources, or without such a file, the address is empty and the page still
        // appears in the list.
        const QUrl picture = environment_.resources ? environment_.resources->url(page.imageName, QStringLiteral("png"))
                                                    : QUrl();
        // The screen reads the pages by these keys, so renaming one here means renaming it there
        // too.
        result << QVariantMap{{QStringLiteral("pageName"), page.pageName},
                              {QStringLiteral("imageName"), page.imageName},
                              {QStringLiteral("imageSource"), picture},
                              {QStringLiteral("imageCaption"), page.imageCaption},
                              {QStringLiteral("prosTitle"), page.prosTitle},
                              {QStringLiteral("pros"), page.pros}};
    }
    return result;
}

QUrl HelpPageView::webSiteAddress() const
{
    const QString host = environment_.serviceSettings.webHost;
    // Without this check an empty host would still produce an address with a scheme and a path.
    if (host.isEmpty())
        return QUrl();
    QUrl address;
    address.setScheme(QStringLiteral("https"));
    address.setHost(host);
    address.setPath(QStringLiteral("/"));
    return address.isValid() ? address : QUrl();
}

QString HelpPageView::webSiteLabel() const
{
    // The address itself is the text's key; without a translation it shows unchanged.
    const QString address = webSiteAddress().toString();
    // qtTrId returns the id itself when no translation is found. The temporary UTF-8 bytes live
    // until the end of the full expression, long enough for the call.
    return address.isEmpty() ? QString() : qtTrId(address.toUtf8().constData());
}

void HelpPageView::close()
{
    // Does nothing when the binding has no setter.
    showInfo_.setValue(false);
}

void HelpPageView::openWebSite()
{
    const QUrl address = webSiteAddress();
    // An empty host or an environment without a device makes this a no-op.
    if (address.isValid() && !address.isEmpty() && environment_.device)
        environment_.device->openUrl(address);
}

QString HelpPageView::closeAccessibleName()
{
    //: Spoken name of the button that closes the help pages.
    //% "Close"
    return qtTrId("Close (Help, Accessibility)");
}

// The index counts from zero and is spoken from one: index 0 of 4 gives "Page 1 of 4". The id
// contains both markers too, so the numbers are filled in even without a translation.
QString HelpPageView::pageAccessibleName(int index, int count) const
{
    //: Spoken position in the help pages; %1 is the page, %2 the number of pages.
    //% "Page %1 of %2"
    return qtTrId("Page %1 of %2 (Help, Accessibility)").arg(index + 1).arg(count);
}
