#pragma once

#include "RequestDeadline.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QUrl>
#include <memory>
#include <QtQml/qqmlregistration.h>

#include "ReconstructionEnvironment.h"
#include "WebViewModel.h"

// The behaviour of the web page sheet: which address the web engine loads and when,
// the time limits of a load (the app's request limits: 60 s without progress, and a
// total cap), and where downloads go. The form (WebViewForm.qml)
// holds the web engine view, follows `loadRequested` and `stopRequested`, and hands
// every download request to `handleDownload`. A page loads however the view model,
// its address and the environment arrive: before the form is complete, or after it.
class WebView : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(ReconstructionEnvironment *environment READ environment WRITE setEnvironment NOTIFY environmentChanged)
    Q_PROPERTY(WebViewModel *viewModel READ viewModel WRITE setViewModel NOTIFY viewModelChanged)

public:
    explicit WebView(QObject *parent = nullptr);
    WebView(ReconstructionEnvironment *environment, WebViewModel *viewModel, QObject *parent = nullptr);
    ~WebView() override;

    ReconstructionEnvironment *environment() const { return environment_; }
    void setEnvironment(ReconstructionEnvironment *environment);
    WebViewModel *viewModel() const { return viewModel_; }
    void setViewModel(WebViewModel *viewModel);

    // The view was made or refreshed: loads `viewModel.url` again, or nothing without one.
    Q_INVOKABLE void update();
    // The web engine reports progress of the load: its silence starts again.
    Q_INVOKABLE void loadProgressed();
    // The web engine reports the end of a load (success or failure).
    Q_INVOKABLE void loadEnded();
    bool isLoading() const { return isLoading_; }

    // Made by QML: loads start once the form around it is complete.
    void classBegin() override;
    void componentComplete() override;

    // A navigation became a download: names its file in the documents folder and
    // starts it. `download` is the web engine's download request.
    Q_INVOKABLE void handleDownload(QObject *download);
    // The file a download suggested as `suggestedName` is written to; empty without a
    // documents folder.
    QString downloadDestination(const QString &suggestedName);
    void downloadFinished(const QString &path);
    void downloadFailed(const QString &path, const QString &description);

signals:
    void environmentChanged();
    void viewModelChanged();
    void loadRequested(const QUrl &url);
    // The load was silent too long, or ran past its cap.
    void stopRequested();

private slots:
    void onDownloadStateChanged();

private:
    void startDeadline();

    bool isComplete_ = true; // made from C++: complete at once
    bool isLoading_ = false;
    QPointer<ReconstructionEnvironment> environment_;
    QPointer<WebViewModel> viewModel_;
    QMetaObject::Connection urlConnection_;
    std::unique_ptr<RequestDeadline> deadline_;
    QSet<QString> pendingDownloads_;
};
