#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// The address shown by a web page sheet; an empty address means none.
class WebViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)

public:
    using QObject::QObject;

    QUrl url() const { return url_; }
    void setUrl(const QUrl &url)
    {
        if (url_ == url)
            return;
        url_ = url;
        emit urlChanged();
    }

signals:
    void urlChanged();

private:
    QUrl url_;
};
