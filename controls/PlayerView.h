#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QSize>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// One item of the player: the video and how each of its frames is filtered. The drawing
// plays `url` and applies the filter per frame.
class PlayerItem : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by PlayerView")
    Q_PROPERTY(QUrl url READ url CONSTANT)
    Q_PROPERTY(QSize renderSize READ renderSize CONSTANT)
    Q_PROPERTY(Filter filter READ filter CONSTANT)
    Q_PROPERTY(bool isInverted READ isInverted CONSTANT)

public:
    // maskToAlpha: brightness becomes transparency (white opaque, black clear).
    // blendWithMask: the upper half is the picture, the lower half its grey-level mask.
    enum class Filter { maskToAlpha, blendWithMask };
    Q_ENUM(Filter)

    PlayerItem(QUrl url, bool isStacked, bool isInverted, QObject *parent = nullptr);

    QUrl url() const { return url_; }
    QSize renderSize() const { return renderSize_; }
    Filter filter() const { return filter_; }
    bool isInverted() const { return isInverted_; }

private:
    QUrl url_;
    QSize renderSize_;
    Filter filter_;
    bool isInverted_;
};

// A video view that turns a video's brightness (or a mask stacked below the picture) into
// transparency. Plays once and stays on the last frame unless it loops.
class PlayerView : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screens that show it")
    Q_PROPERTY(QUrl url READ url NOTIFY currentItemChanged)
    Q_PROPERTY(bool isTransparent READ isTransparent CONSTANT)
    Q_PROPERTY(bool shouldLoop READ shouldLoop CONSTANT)
    Q_PROPERTY(PlayerItem *currentItem READ currentItem NOTIFY currentItemChanged)
    Q_PROPERTY(int playRequests READ playRequests NOTIFY playRequested)

public:
    // Makes the player with an item for `url`; nothing plays until the first update.
    PlayerView(QUrl url, bool isTransparent, bool isStacked, bool isInverted, bool shouldLoop, QObject *parent = nullptr);

    QUrl url() const { return url_; }
    bool isTransparent() const { return isTransparent_; }
    bool isStacked() const { return isStacked_; }
    bool isInverted() const { return isInverted_; }
    bool shouldLoop() const { return shouldLoop_; }
    bool hasLooper() const { return hasLooper_; }
    PlayerItem *currentItem() const { return currentItem_; }
    int playRequests() const { return playRequests_; }

    // A redraw by the owner: keeps the current item when it plays `url`, replaces it
    // otherwise, and plays.
    Q_INVOKABLE void update();
    void update(const QUrl &url);

signals:
    void currentItemChanged();
    void playRequested();

private:
    void replaceItem();

    QUrl url_;
    bool isTransparent_;
    bool isStacked_;
    bool isInverted_;
    bool shouldLoop_;
    bool hasLooper_ = false;
    PlayerItem *currentItem_ = nullptr;
    int playRequests_ = 0;
};

#include <QVideoSink>

// Where the player's frames are drawn: each frame passes the current item's filter (or
// none, for an opaque player) and is drawn whole, proportions kept.
class PlayerViewOutput : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(PlayerItem *item READ item WRITE setItem NOTIFY itemChanged)
    Q_PROPERTY(bool isTransparent READ isTransparent WRITE setTransparent NOTIFY itemChanged)
    Q_PROPERTY(QVideoSink *videoSink READ videoSink CONSTANT)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY frameChanged)

public:
    explicit PlayerViewOutput(QQuickItem *parent = nullptr);

    PlayerItem *item() const { return item_; }
    void setItem(PlayerItem *item);
    bool isTransparent() const { return isTransparent_; }
    void setTransparent(bool value);
    QVideoSink *videoSink() const { return sink_; }
    bool hasFrame() const { return !frame_.isNull(); }
    // The last frame as drawn (after the filter).
    QImage frame() const { return frame_; }
    void showFrame(const QImage &decoded);

    void paint(QPainter *painter) override;

signals:
    void itemChanged();
    void frameChanged();

private:
    QPointer<PlayerItem> item_;
    bool isTransparent_ = true;
    QVideoSink *sink_;
    QImage frame_;
};
