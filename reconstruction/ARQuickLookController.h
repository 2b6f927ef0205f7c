#pragma once

#include "Logging.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "ReconstructionEnvironment.h"

// The model viewer's behaviour: the viewer is presented once per controller, shows one
// item (the model file), and reports when the user closes it. The form (ModelView.qml)
// draws the viewer while `isViewerPresented` is true.
class ARQuickLookController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ReconstructionEnvironment *environment READ environment WRITE setEnvironment NOTIFY environmentChanged)
    Q_PROPERTY(QString modelFile READ modelFile WRITE setModelFile NOTIFY modelFileChanged)
    Q_PROPERTY(QUrl modelUrl READ modelUrl NOTIFY modelFileChanged)
    Q_PROPERTY(bool isViewerPresented READ isViewerPresented NOTIFY isViewerPresentedChanged)

public:
    // The plain view controller that presents the viewer: records that it has.
    struct QLPreviewControllerWrapper {
        bool qlPresented = false;
    };

    explicit ARQuickLookController(QObject *parent = nullptr);
    ARQuickLookController(ReconstructionEnvironment *environment, QString modelFile, QObject *parent = nullptr);

    ReconstructionEnvironment *environment() const { return environment_; }
    void setEnvironment(ReconstructionEnvironment *environment);
    QString modelFile() const { return modelFile_; }
    void setModelFile(const QString &modelFile);
    QUrl modelUrl() const;
    bool isViewerPresented() const { return isViewerPresented_; }
    const QLPreviewControllerWrapper &wrapper() const { return wrapper_; }

    // The data source: one item, the model file.
    Q_INVOKABLE int numberOfPreviewItems() const { return 1; }
    Q_INVOKABLE QString previewItemAt(int index) const;

    // The wrapper's view has appeared: presents the viewer unless it already was.
    Q_INVOKABLE void viewDidAppear();
    // The user closes the viewer.
    Q_INVOKABLE void previewControllerWillDismiss();

signals:
    void environmentChanged();
    void modelFileChanged();
    void isViewerPresentedChanged();

private:
    void setViewerPresented(bool value);

    QPointer<ReconstructionEnvironment> environment_;
    QString modelFile_;
    QLPreviewControllerWrapper wrapper_;
    bool isViewerPresented_ = false;
};
