/*
 * Writes a small textured USDZ model and checks it along two paths: ModelGeometry reads the file
 * back and reports triangles, centre and size, and the ModelView screen renders it so that pixels
 * above and below the middle can be compared. Both paths start from the same square, whose colours
 * show up a flipped texture. The rendering needs OpenGL, so main() picks the graphics API itself
 * before it runs the tests.
 */
#include "ModelGeometry.h"
#include "ScreenFixture.h"
#include "ScreenHarness.h"
#include "Usdz.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

Q_IMPORT_QML_PLUGIN(Elomir_PublishingPlugin)
Q_IMPORT_QML_PLUGIN(Elomir_ReconstructionPlugin)

namespace {
// A square facing the viewer, textured red in the top half and blue in the bottom half,
// so the render shows whether the texture is the right way up.
Usdz::Model texturedSquare()
{
    Usdz::Model model;
    model.points = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    model.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    model.faceVertexCounts = {4};
    model.faceVertexIndices = {0, 1, 2, 3};
    // The second coordinate grows upwards with the points, while QImage rows count downwards. The
    // top left corner (-1, 1) has (0, 1) and must show row 0, which is red.
    model.st = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    model.texture = QImage(8, 8, QImage::Format_RGB32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            model.texture.setPixelColor(x, y, y < 4 ? QColor(220, 30, 30) : QColor(30, 30, 220));
    return model;
}

// Ratios leave room for lighting: (220, 30, 30) dimmed to half, (110, 15, 15), still counts as
// red, but a nearly black pixel does not.
bool reddish(QColor c) { return c.red() > 2 * c.blue() && c.red() > 60; }
bool bluish(QColor c) { return c.blue() > 2 * c.red() && c.blue() > 60; }
} // namespace

class ModelPreviewTest : public QObject {
    Q_OBJECT

private slots:
    void geometryOfAModelFile()
    {
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath("square.usdz");
        QString error;
        QVERIFY2(Usdz::write(path, texturedSquare(), &error), qPrintable(error));
        ModelGeometry geometry;
        geometry.setSource(path);
        QVERIFY2(geometry.isLoaded(), qPrintable(geometry.errorString()));
        // One face with four corners splits into two triangles, and the points run from -1 to 1,
        // hence the size 2.
        QCOMPARE(geometry.triangleCount(), 2);
        QCOMPARE(geometry.center(), QVector3D(0, 0, 0));
        QCOMPARE(geometry.size(), 2.0f);

        // The same object is used again, so a failed load must also drop the loaded state of the
        // square.
        geometry.setSource(QDir(folder.path()).filePath("missing.usdz"));
        QVERIFY(!geometry.isLoaded());
        QVERIFY(!geometry.errorString().isEmpty());
    }

    void previewShowsTheModelTheRightWayUp()
    {
        ScreenFixture fixture;
        const QString path = fixture.services.documents.filePath("Elomir-Object-Capture-app-1.usdz");
        QDir().mkpath(fixture.services.documents.path());
        QString error;
        QVERIFY2(Usdz::write(path, texturedSquare(), &error), qPrintable(error));

        ScreenHarness harness;
        QVERIFY2(harness.load(QUrl("qrc:/Elomir/Reconstruction/qml/ModelView.qml"),
                              {{"environment", QVariant::fromValue(fixture.environment.get())}, {"modelFile", path}}),
                 qPrintable(harness.error()));
        const QImage shot = harness.capture("model-preview");
        auto *viewer = harness.rootObject()->findChild<QQuickItem *>("modelViewer");
        QVERIFY(viewer);
        const QPointF centre = viewer->mapToScene(QPointF(viewer->width() / 2, viewer->height() / 2));
        const QColor above = shot.pixelColor(int(centre.x()), int(centre.y()) - 40);
        const QColor below = shot.pixelColor(int(centre.x()), int(centre.y()) + 40);
        QVERIFY2(reddish(above), qPrintable(above.name()));
        QVERIFY2(bluish(below), qPrintable(below.name()));
    }
};

int main(int argc, char *argv[])
{
    // Qt Quick 3D needs a real graphics API; the other screen tests use the software one.
    qunsetenv("QT_QUICK_BACKEND");
    // This has to be set before the first window is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    ModelPreviewTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ModelPreview.moc"
