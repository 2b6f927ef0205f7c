#pragma once

#include "BoolBinding.h"
#include "ScreenEnvironment.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// One help page: title, caption, picture and a list of points.
struct TutorialPage {
    QString pageName;
    QString imageName;
    QString imageCaption;
    QString prosTitle;
    QStringList pros;
};

// The help sheet: four swipeable pages of scanning tips, closed by its button or a swipe.
class HelpPageView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the capture screen")
    Q_PROPERTY(QVariantList pages READ pageData CONSTANT)
    Q_PROPERTY(QString webSiteLabel READ webSiteLabel CONSTANT)
    Q_PROPERTY(QString closeAccessibleName READ closeAccessibleName CONSTANT)

public:
    HelpPageView(const ScreenEnvironment &environment, BoolBinding showInfo, QObject *parent = nullptr);

    // In order: what an Elomir is, object, environment and quality tips.
    static QList<TutorialPage> pages(const QString &webHost);
    // Each page as a map for the drawing; "imageSource" is empty when the picture is missing.
    QVariantList pageData() const;
    QUrl webSiteAddress() const;
    QString webSiteLabel() const;

    static QString closeAccessibleName();
    // "Page 2 of 4", spoken for the page dots.
    Q_INVOKABLE QString pageAccessibleName(int index, int count) const;

    Q_INVOKABLE void close();
    Q_INVOKABLE void openWebSite();

private:
    ScreenEnvironment environment_;
    BoolBinding showInfo_;
};
