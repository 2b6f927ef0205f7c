// Draws the help pages' pictures from the simulated phone's scene: the object on its
// table seen as a phone sees it, with what each page is about drawn over it.
// Usage: draw-help-pictures OUTPUT_FOLDER
#include "QrCode.h"
#include "Scene.h"
#include "SceneRenderer.h"
#include "SimulatedPhone.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cmath>

namespace {

const QSize pictureSize(640, 480);
const QColor blue(0, 122, 255);

// The object seen from `degreesAround` its axis, `elevation` degrees above its centre,
// `distance` metres away, as a clean, well lit colour frame.
QImage view(const Scene &scene, double degreesAround, double elevation, double distance, QSize size = pictureSize)
{
    const QVector3D centre = scene.objectCentreWorld();
    const double a = degreesAround * M_PI / 180, e = elevation * M_PI / 180;
    const QVector3D eye = centre + float(distance) * QVector3D(float(std::cos(e) * std::cos(a)),
                                                                float(std::cos(e) * std::sin(a)), float(std::sin(e)));
    RenderSettings settings;
    settings.colourFaults = false;
    SceneRenderer renderer(scene);
    return renderer.renderColour(PhonePose::lookingAt(eye, centre).worldFromCamera(), SceneRenderer::intrinsics(size),
                                 settings);
}

QImage rounded(const QImage &image, qreal radius)
{
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), image.size()), radius, radius);
    p.setClipPath(clip);
    p.drawImage(0, 0, image);
    return out;
}

// A phone held upright, showing `screen`.
void drawPhone(QPainter &p, const QRectF &body, const QImage &screen)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(28, 28, 30));
    p.drawRoundedRect(body, 26, 26);
    const QRectF display = body.adjusted(10, 10, -10, -10);
    const QSizeF scaled = QSizeF(screen.size()).scaled(display.size(), Qt::KeepAspectRatioByExpanding);
    QPainterPath clip;
    clip.addRoundedRect(display, 18, 18);
    p.save();
    p.setClipPath(clip);
    p.drawImage(QRectF(display.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled), screen);
    p.restore();
}

// "Elomir": a code beside the phone that shows the object it opens.
QImage elomir(const Scene &scene)
{
    QImage picture(pictureSize, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QImage code = QImage::fromData(qrCodePng(QStringLiteral("https://elomir.example/"), 240));
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(210, 210, 215), 2));
    p.drawRoundedRect(QRectF(40, 110, 260, 260), 18, 18);
    p.drawImage(QRectF(50, 120, 240, 240), code);
    // The code opens the object on the phone.
    p.setPen(QPen(blue, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(320, 240), QPointF(380, 240));
    p.drawPolyline(QPolygonF({QPointF(366, 226), QPointF(382, 240), QPointF(366, 254)}));
    drawPhone(p, QRectF(410, 40, 200, 400), view(scene, 30, 20, 0.3, QSize(360, 720)));
    return picture;
}

// "ObjectTips": the object with the three circular paths around it.
QImage objectTips(const Scene &scene)
{
    QImage picture = rounded(view(scene, 35, 30, 0.55), 28);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre(pictureSize.width() / 2.0, pictureSize.height() / 2.0);
    const double heights[3] = {150, 20, -120};
    const double widths[3] = {230, 270, 250};
    for (int i = 0; i < 3; ++i) {
        QPen pen(QColor(blue.red(), blue.green(), blue.blue(), 230), 5, Qt::DashLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QRectF ring(centre.x() - widths[i], centre.y() - heights[i] - 40, 2 * widths[i], 80);
        p.drawEllipse(ring);
        // Which way to walk.
        const QPointF tip(ring.center().x() + 8, ring.bottom());
        p.setPen(QPen(blue, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({tip + QPointF(-12, -12), tip, tip + QPointF(-12, 12)}));
    }
    return picture;
}

// "EnvironmentTips": the object on its table with room around it, under soft light.
QImage environmentTips(const Scene &scene)
{
    QImage picture = rounded(view(scene, 60, 35, 1.1), 28);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF sun(pictureSize.width() - 90, 90);
    QRadialGradient glow(sun, 90);
    glow.setColorAt(0, QColor(255, 214, 10, 230));
    glow.setColorAt(0.45, QColor(255, 214, 10, 120));
    glow.setColorAt(1, QColor(255, 214, 10, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(sun, 90, 90);
    p.setBrush(QColor(255, 204, 0));
    p.drawEllipse(sun, 28, 28);
    p.setPen(QPen(QColor(255, 204, 0), 6, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        const QPointF d(std::cos(a), std::sin(a));
        p.drawLine(sun + 40 * d, sun + 58 * d);
    }
    return picture;
}

// "QualityTips": close to the object, with the white button for extra photos.
QImage qualityTips(const Scene &scene)
{
    QImage picture = rounded(view(scene, 10, 20, 0.35), 28);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF button(pictureSize.width() - 70, pictureSize.height() - 70);
    p.setPen(QPen(Qt::white, 6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(button, 40, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(button, 29, 29);
    return picture;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: draw-help-pictures OUTPUT_FOLDER\n";
        return 2;
    }
    const QDir out(arguments.at(1));
    QDir().mkpath(out.path());
    const Scene scene;
    const std::pair<const char *, QImage> pictures[] = {
        {"Elomir", elomir(scene)},
        {"ObjectTips", objectTips(scene)},
        {"EnvironmentTips", environmentTips(scene)},
        {"QualityTips", qualityTips(scene)},
    };
    for (const auto &[name, image] : pictures) {
        const QString path = out.filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
        if (image.isNull() || !image.save(path, "PNG")) {
            QTextStream(stderr) << "could not draw " << path << "\n";
            return 1;
        }
    }
    return 0;
}
