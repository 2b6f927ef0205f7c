/*
 * Turns a change of model or address into a load request with a time limit, and steers downloads
 * into the documents folder. Setters, componentComplete() and the model's urlChanged all lead to
 * update(), which starts the deadline and emits loadRequested. The engine's reports come back
 * through loadProgressed() and loadEnded(). Downloads are handled apart from loads, through
 * properties and signals looked up by name at run time, and each path stays reserved until its
 * download ends.
 */
#include "WebView.h"

#include "Console.h"
#include "DownloadDestination.h"
#include "ReconstructionEnvironment.h"
#include "WebViewModel.h"

#include <QFileInfo>
#include <QMetaMethod>
#include <QVariant>

namespace {
// QWebEngineDownloadRequest::DownloadState, read through the meta-object so this library
// needs no web engine.
enum DownloadState { requested = 0, inProgress = 1, completed = 2, cancelled = 3, interrupted = 4 };
const char *const destinationProperty = "elomirDestination";
} // namespace

WebView::WebView(QObject *parent) : QObject(parent) {}

WebView::WebView(ReconstructionEnvironment *environment, WebViewModel *viewModel, QObject *parent) : QObject(parent)
{
    // The environment goes first: setViewModel() may start a load at once, and its deadline needs
    // the scheduler.
    setEnvironment(environment);
    setViewModel(viewModel);
}

WebView::~WebView() = default;

void WebView::classBegin()
{
    isComplete_ = false;
}

void WebView::componentComplete()
{
    isComplete_ = true;
    // Makes up for the calls to update() that were ignored while the properties were being set.
    update();
}

void WebView::setEnvironment(ReconstructionEnvironment *environment)
{
    if (environment_ == environment)
        return;
    environment_ = environment;
    emit environmentChanged();
    // A load that began before the environment came still gets its limits.
    if (isLoading_ && !deadline_)
        startDeadline();
}

void WebView::setViewModel(WebViewModel *viewModel)
{
    if (viewModel_ == viewModel)
        return;
    // Without this, a replaced model that is still alive would go on triggering loads here.
    disconnect(urlConnection_);
    viewModel_ = viewModel;
    if (viewModel_)
        urlConnection_ = connect(viewModel_, &WebViewModel::urlChanged, this, &WebView::update);
    emit viewModelChanged();
    // The address may have been set before the model reached this view.
    update();
}

void WebView::update()
{
    if (!isComplete_ || !viewModel_ || viewModel_->url().isEmpty())
        return;
    // The flag and the deadline are set before the signal, since a directly connected handler may
    // report progress or the end before emit returns.
    isLoading_ = true;
    startDeadline();
    emit loadRequested(viewModel_->url());
}

void WebView::startDeadline()
{
    if (!environment_) {
        // Without an environment there is no scheduler, so the load runs unlimited until
        // setEnvironment() sees the empty pointer and starts the limits.
        deadline_.reset();
        return;
    }
    // A page's size is not known ahead: it gets the cap of any request.
    deadline_ = std::make_unique<RequestDeadline>(environment_->scheduler(), 0, RequestDeadline::IdleFrom::now, [this](RequestDeadline::Expiry) {
        // Cleared before the signal, so that progress reported after the expiry is ignored.
        isLoading_ = false;
        emit stopRequested();
    });
}

void WebView::loadProgressed()
{
    if (isLoading_ && deadline_)
        deadline_->progressed();
}

void WebView::loadEnded()
{
    isLoading_ = false;
    // Stopped, not destroyed: the end may be reported from inside the expiry.
    if (deadline_)
        deadline_->stop();
}

QString WebView::downloadDestination(const QString &suggestedName)
{
    if (!environment_)
        return {};
    const QString folder = environment_->documents().ensureCreated();
    if (folder.isEmpty())
        return {};
    const QString path = DownloadDestination::freePath(folder, suggestedName, pendingDownloads_);
    // Reserved at once, as the file may not exist yet when a second download suggests the same
    // name.
    pendingDownloads_.insert(path);
    return path;
}

void WebView::handleDownload(QObject *download)
{
    if (!download)
        return;
    const QString path = downloadDestination(download->property("suggestedFileName").toString());
    if (path.isEmpty()) {
        QMetaObject::invokeMethod(download, "cancel");
        downloadFailed(path, QStringLiteral("The documents folder is not available."));
        return;
    }
    const QFileInfo info(path);
    download->setProperty("downloadDirectory", info.absolutePath());
    download->setProperty("downloadFileName", info.fileName());
    // An undeclared name makes this a dynamic property, which lets onDownloadStateChanged() find
    // the path from the sender alone.
    download->setProperty(destinationProperty, path);
    const QMetaObject *meta = download->metaObject();
    // The request's class is unknown at compile time, so signal and slot are joined as
    // QMetaMethods. The slot takes no arguments, which Qt allows whatever the signal carries.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("onDownloadStateChanged()"));
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() == "stateChanged") {
            connect(download, method, this, slot);
            break;
        }
    }
    // Accepted last, so that the folder, the file name and the state connection are in place
    // before the transfer starts.
    QMetaObject::invokeMethod(download, "accept");
}

void WebView::onDownloadStateChanged()
{
    QObject *download = sender();
    if (!download)
        return;
    const QString path = download->property(destinationProperty).toString();
    switch (download->property("state").toInt()) {
    case completed:
        downloadFinished(path);
        break;
    case cancelled:
    case interrupted:
        downloadFailed(path, download->property("interruptReasonString").toString());
        break;
    // Requested and in-progress states keep the path reserved.
    default:
        break;
    }
}

void WebView::downloadFinished(const QString &path)
{
    pendingDownloads_.remove(path);
    if (environment_)
        environment_->console().writeLine(QStringLiteral("Download finished"));
}

void WebView::downloadFailed(const QString &path, const QString &description)
{
    // The path is empty when no folder was available; removing it then changes nothing.
    pendingDownloads_.remove(path);
    if (environment_)
        environment_->console().writeLine(QStringLiteral("Download failed: ") + description);
}
