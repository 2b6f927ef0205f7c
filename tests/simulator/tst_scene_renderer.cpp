/*
 * Renders a table-top scene from chosen camera poses and compares the depth, mask and colour
 * images with the scene's own geometry, then drives a simulated phone and parses device profiles.
 * The depth tests work by difference: one rendering with faults off serves as the truth, and
 * another from the same pose and intrinsics is compared with it pixel by pixel. A depth of zero or
 * less means no reading and is skipped before any arithmetic. The walk tests advance the phone in
 * small time steps and check its pose and speeds, and the profile tests feed JSON rows to the
 * parser. The test functions build their own scene, phone or profile, so their order does not
 * matter.
 */
#include "DeviceProfile.h"
#include "Scene.h"
#include "SceneRenderer.h"
#include "SimulatedPhone.h"

#include <QDir>
#include <QTest>

#include <cmath>
#include <tuple>

// The renderer, the phone's walk and the device profile.
class TstSceneRenderer : public QObject {
    Q_OBJECT

private:
    // The baseline the faulty renderings are measured against. It leaves the finer switches, such
    // as correlatedDepthNoise and mixedPixels, at their defaults, so a test that turns depthNoise
    // or depthHoles back on must set those too if it wants one fault alone.
    static RenderSettings exact()
    {
        RenderSettings s;
        s.colourFaults = false;
        s.depthNoise = false;
        s.depthHoles = false;
        return s;
    }
    // Counts pixels that are exactly 255; partial values do not count. The mask must hold one byte
    // per pixel, because the scan line is indexed by x directly.
    static int maskCount(const QImage &mask)
    {
        int count = 0;
        for (int y = 0; y < mask.height(); ++y)
            for (int x = 0; x < mask.width(); ++x)
                count += mask.constScanLine(y)[x] == 255;
        return count;
    }

private slots:
    void depthOfKnownPointsIsExactWithoutFaults()
    {
        Scene scene(SceneSettings{SceneObject::mug, false, false}); // the object on a bare table
        SceneRenderer renderer(scene);
        const QVector3D target = scene.objectCentreWorld();
        const PhonePose pose = PhonePose::lookingAt(QVector3D(-0.6f, 0.05f, 0.35f), target);
        const RenderedView view = renderer.render(pose.worldFromCamera(), QSize(640, 480), exact());
        DepthMap depth;
        QImage silhouette;
        // Renders the depth a second time, with the same pose and intrinsics, to get the
        // silhouette that render() was not asked for. The equality below shows that both entry
        // points give identical depth, so the silhouette can be used with view.depth.
        renderer.renderDepth(pose.worldFromCamera(), view.depthIntrinsics, exact(), &depth, &silhouette);
        QCOMPARE(depth.metres, view.depth.metres);
        QCOMPARE(view.depth.width, 256);
        QCOMPARE(view.depth.height, 192);
        QVERIFY(!view.colour.isNull());
        QCOMPARE(view.colour.size(), QSize(640, 480));

        // Every pixel's depth, back-projected, must land on the table or the object's true surface.
        const CameraIntrinsics &k = view.depthIntrinsics;
        const QMatrix4x4 worldFromCamera = pose.worldFromCamera();
        const QMatrix4x4 objectFromWorld = scene.worldFromObject().inverted();
        // The samples are in the object's own frame, so seen points are taken there with
        // objectFromWorld. They must be dense: the nearest sample is used as the distance to the
        // surface, and wide gaps would use up the 4 mm tolerance.
        const auto samples = scene.sampleObjectSurface(60000, 3);
        int checkedTable = 0, checkedObject = 0;
        // One pixel in sixteen is enough, 64 by 48 of them, since each object pixel is compared
        // with all 60000 samples.
        for (int y = 2; y < k.height; y += 4)
            for (int x = 2; x < k.width; x += 4) {
                const float z = view.depth.at(x, y);
                if (z <= 0)
                    continue;
                // The 0.5 takes the ray through the pixel's centre, and z is depth along the
                // optical axis, not the length of the ray. Were fx 200, a pixel 50 to the right of
                // cx at a depth of 0.6 m would lie 50 / 200 * 0.6 = 0.15 m to the side.
                const QVector3D world = worldFromCamera.map(
                    QVector3D(float((x + 0.5 - k.cx) / k.fx) * z, float((y + 0.5 - k.cy) / k.fy) * z, z));
                if (silhouette.constScanLine(y)[x] == 255) {
                    const QVector3D p = objectFromWorld.map(world);
                    // Squared lengths order the samples just as lengths do, so a single root is
                    // taken once the nearest is known.
                    float nearest = INFINITY;
                    for (const auto &s : samples)
                        nearest = std::min(nearest, (s.position - p).lengthSquared());
                    QVERIFY2(std::sqrt(nearest) < 0.004f, qPrintable(QString::number(std::sqrt(nearest))));
                    ++checkedObject;
                } else {
                    // The table top is the plane z = 0 of the world, so the height of a table
                    // point is its error.
                    QVERIFY2(std::abs(world.z()) < 1e-3f, qPrintable(QString::number(world.z())));
                    ++checkedTable;
                }
            }
        // Without these counts an empty depth map would pass, because the loop would skip every
        // pixel.
        QVERIFY(checkedObject > 100);
        QVERIFY(checkedTable > 50);

        // The object's centre lies behind the surface point seen at the image centre.
        const float centre = view.depth.at(128, 96);
        const float toCentre = (pose.position - target).length();
        // The camera looks straight at the target, so depth at the image centre can be compared
        // directly with the distance to it. The surface must be nearer than the centre, by less
        // than 9 cm.
        QVERIFY(centre > toCentre - 0.09f && centre < toCentre);
    }

    void maskFollowsWhereThePhoneAims()
    {
        Scene scene;
        SceneRenderer renderer(scene);
        const QVector3D position(0.5f, 0.0f, 0.25f);
        PhonePose aimed = PhonePose::lookingAt(position, scene.objectCentreWorld());
        DepthMap depth;
        QImage mask;
        renderer.renderDepth(aimed.worldFromCamera(), SceneRenderer::intrinsics(SceneRenderer::depthSize), exact(), &depth, &mask);
        // 2000 pixels are about 4 per cent of the 256 by 192 image, enough to show that the object
        // is really in view before the phone turns away.
        QVERIFY(maskCount(mask) > 2000);
        PhonePose away = aimed;
        // Only the heading changes and the phone stays where it is. The same mask image is passed
        // again, so a count of exactly zero also needs the renderer to replace the old contents.
        away.yawDegrees += 120;
        renderer.renderDepth(away.worldFromCamera(), SceneRenderer::intrinsics(SceneRenderer::depthSize), exact(), &depth, &mask);
        QCOMPARE(maskCount(mask), 0);
    }

    void faultsDegradeDepthAndColour()
    {
        Scene scene;
        SceneRenderer renderer(scene);
        const QMatrix4x4 pose = PhonePose::lookingAt(QVector3D(0.55f, -0.2f, 0.3f), scene.objectCentreWorld()).worldFromCamera();
        const CameraIntrinsics k = SceneRenderer::intrinsics(SceneRenderer::depthSize);
        DepthMap clean, faulty;
        QImage mask;
        renderer.renderDepth(pose, k, exact(), &clean, &mask);
        RenderSettings faults = exact();
        faults.depthNoise = true;
        faults.depthHoles = true;
        faults.mixedPixels = false; // measured on their own below
        renderer.renderDepth(pose, k, faults, &faulty, &mask);
        int holes = 0, noisy = 0, valid = 0, near = 0;
        double squaredError = 0; // within arm's reach, in units of the sensor's spread there
        for (size_t i = 0; i < clean.metres.size(); ++i) {
            // Where the clean rendering has no depth there is no truth to compare with, so such a
            // pixel is neither a hole nor a valid reading.
            if (clean.metres[i] <= 0)
                continue;
            if (faulty.metres[i] <= 0) {
                ++holes;
                continue;
            }
            ++valid;
            const double e = faulty.metres[i] - clean.metres[i];
            // A tenth of a millimetre separates noise from rounding. It is far below the spread of
            // the noise, which is at least 1 mm by the formula below, so most noisy readings
            // should exceed it.
            noisy += std::abs(e) > 1e-4;
            if (clean.metres[i] < 1.0f) {
                // The phone sensor's spread, in figures of its own: the renderer's formula
                // must not quietly make it another sensor.
                const double d = clean.metres[i], sigma = 0.001 + 0.004 * d * d;
                // Each error is divided by the spread expected at its own depth, so near and far
                // pixels weigh the same. At 0.5 m sigma is 0.001 + 0.004 * 0.25 = 0.002 m, and an
                // error of 2 mm therefore adds 1.
                squaredError += e * e / (sigma * sigma);
                ++near;
            }
        }
        QVERIFY(holes > 200);        // silhouettes and grazing table far away
        QVERIFY(noisy > valid / 2);
        // The noise has its stated size: a sensor a third quieter, or half again as noisy,
        // is another sensor.
        const double rms = std::sqrt(squaredError / near);
        QVERIFY2(rms > 0.85 && rms < 1.2, qPrintable(QString::number(rms)));

        // Dark and moving: darker, noisier, blurred.
        const CameraIntrinsics ck = SceneRenderer::intrinsics(QSize(640, 480));
        const QImage bright = renderer.renderColour(pose, ck, exact());
        // Starts from the default settings, not from exact(), which would switch the colour faults
        // off.
        RenderSettings dark;
        dark.lightLevel = 0.15;
        dark.motionBlurPixels = QVector2D(20, 0);
        const QImage dim = renderer.renderColour(pose, ck, dark);
        // Takes every fourth pixel in both directions. The divisor equals the number of samples
        // only when both sides are multiples of four, as here: 160 * 120 = 19200.
        auto meanLuma = [](const QImage &image) {
            double sum = 0;
            for (int y = 0; y < image.height(); y += 4)
                for (int x = 0; x < image.width(); x += 4)
                    sum += qGray(image.pixel(x, y));
            return sum / ((image.height() / 4) * (image.width() / 4));
        };
        QVERIFY(meanLuma(dim) < 0.5 * meanLuma(bright));
        // The folder is made first because saving an image does not create it. The pictures are
        // for people to look at, and no check depends on them. The directory macro must be a
        // string literal, since it is joined to the file names at compile time.
        QDir().mkpath(ELOMIR_SCREENSHOT_DIR);
        bright.save(QStringLiteral(ELOMIR_SCREENSHOT_DIR "/simulator-render.png"));
        dim.save(QStringLiteral(ELOMIR_SCREENSHOT_DIR "/simulator-render-dark-moving.png"));
    }

    // Each of the sensor's subtler faults, alone: depth noise shared by neighbouring pixels,
    // silhouette pixels between the two surfaces' depths, and the device's scale error.
    void depthFaultsOfTheSensor_data()
    {
        // The string selects the branch in the test. Its last branch takes whatever is not named
        // before it, so a new row needs a branch of its own or it will be measured as a scale
        // error.
        QTest::addColumn<QString>("fault");
        QTest::newRow("correlated noise") << "correlated";
        QTest::newRow("mixed pixels") << "mixed";
        QTest::newRow("scale error") << "scale";
        QTest::newRow("fixed pattern") << "fixed";
    }
    void depthFaultsOfTheSensor()
    {
        QFETCH(QString, fault);
        Scene scene;
        SceneRenderer renderer(scene);
        const QMatrix4x4 pose = PhonePose::lookingAt(QVector3D(0.5f, -0.15f, 0.3f), scene.objectCentreWorld()).worldFromCamera();
        const CameraIntrinsics k = SceneRenderer::intrinsics(SceneRenderer::depthSize);
        DepthMap clean, faulty, without;
        renderer.renderDepth(pose, k, exact(), &clean);
        // Two settings that differ in one switch. Whatever a branch needs as background, noise or
        // holes, is turned on in both, so a difference between the two renderings comes from the
        // fault under test.
        RenderSettings on = exact(), off = exact();
        on.correlatedDepthNoise = off.correlatedDepthNoise = false;
        on.mixedPixels = off.mixedPixels = false;
        if (fault == "correlated") {
            on.depthNoise = off.depthNoise = true;
            on.correlatedDepthNoise = true;
        } else if (fault == "mixed") {
            on.depthHoles = off.depthHoles = true;
            on.mixedPixels = true;
        } else if (fault == "fixed") {
            // Averaged over many shots the drawn noise fades; the sensor's own pattern stays.
            auto varianceOfMean = [&](bool fixedPattern) {
                RenderSettings s = exact();
                s.depthNoise = true;
                s.fixedPatternNoise = fixedPattern;
                constexpr int shots = 16;
                std::vector<double> sum(clean.metres.size(), 0);
                std::vector<int> count(clean.metres.size(), 0);
                DepthMap shot;
                for (int i = 0; i < shots; ++i) {
                    // Each shot needs its own seed, or the drawn noise would repeat and look like
                    // a fixed pattern. Both calls use the same seeds, 100 to 115.
                    s.seed = quint32(100 + i);
                    renderer.renderDepth(pose, k, s, &shot);
                    for (size_t p = 0; p < sum.size(); ++p)
                        if (shot.metres[p] > 0 && clean.metres[p] > 0) {
                            sum[p] += (shot.metres[p] - clean.metres[p]) / SceneRenderer::depthNoiseSigma(clean.metres[p]);
                            ++count[p];
                        }
                }
                double squares = 0;
                int n = 0;
                for (size_t p = 0; p < sum.size(); ++p)
                    if (count[p] == shots) {
                        squares += std::pow(sum[p] / shots, 2);
                        ++n;
                    }
                return squares / n;
            };
            // In this branch the name means a number and hides the depth map declared above. The
            // branch returns early because the measurements below look at single renderings, where
            // a fixed pattern cannot be told from drawn noise.
            const double withPattern = varianceOfMean(true), without = varianceOfMean(false);
            qInfo("variance of the mean of 16 shots: %.4f with the pattern, %.4f without", withPattern, without);
            QVERIFY2(withPattern > 1.8 * without, qPrintable(QStringLiteral("%1 against %2").arg(withPattern).arg(without)));
            return;
        } else {
            on.depthScale = 1.002;
        }
        renderer.renderDepth(pose, k, on, &faulty);
        renderer.renderDepth(pose, k, off, &without);
        // Per rendering: correlation of neighbouring errors, pixels between two surfaces,
        // and the mean ratio to the truth.
        auto measure = [&](const DepthMap &d) {
            double sxy = 0, sxx = 0, ratio = 0;
            int between = 0, n = 0;
            for (int y = 1; y + 1 < k.height; ++y)
                for (int x = 1; x + 1 < k.width; ++x) {
                    const float z = d.at(x, y), truth = clean.at(x, y);
                    if (z <= 0 || truth <= 0)
                        continue;
                    const float e = z - truth;
                    if (d.at(x + 1, y) > 0 && clean.at(x + 1, y) > 0) {
                        // The ratio of the two sums says how much of a pixel's error its
                        // right-hand neighbour shares. Errors of 2 mm and 1 mm add 2 to one sum
                        // and 4 to the other, which alone would give 0.5; independent errors
                        // cancel towards 0.
                        sxy += double(e) * double(d.at(x + 1, y) - clean.at(x + 1, y));
                        sxx += double(e) * double(e);
                    }
                    ratio += double(z / truth);
                    ++n;
                    // A pixel lies between surfaces only if it is over 1 cm from its own true
                    // depth and from those of its four neighbours. With surfaces at 0.5 and 0.8 m,
                    // a reading of 0.65 counts, but one of 0.8 next to the far surface does not.
                    float nearest = std::abs(e);
                    for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}})
                        nearest = std::min(nearest, std::abs(z - clean.at(x + dx, y + dy)));
                    between += nearest > 0.01f ? 1 : 0;
                }
            // A rendering without errors has sxx = 0, and the guard turns that into a correlation
            // of 0 instead of a division by zero.
            return std::tuple{sxx > 0 ? sxy / sxx : 0.0, between, ratio / n};
        };
        const auto [correlation, between, ratio] = measure(faulty);
        const auto [correlationOff, betweenOff, ratioOff] = measure(without);
        if (fault == "correlated") {
            QVERIFY2(correlation > 0.4, qPrintable(QString::number(correlation)));
            QVERIFY2(std::abs(correlationOff) < 0.1, qPrintable(QString::number(correlationOff)));
        } else if (fault == "mixed") {
            QVERIFY2(between > 50, qPrintable(QString::number(between)));
            // Exactly zero is right here: with noise off, a depth that survives the holes equals
            // the clean one.
            QCOMPARE(betweenOff, 0);
            // Not only the pixel at the jump: a filter that drops one pixel each side of
            // every jump leaves some mixed depths.
            int inner = 0;
            for (int y = 2; y + 2 < k.height; ++y)
                for (int x = 2; x + 2 < k.width; ++x) {
                    const float z = faulty.at(x, y), truth = clean.at(x, y);
                    // Keeps only readings that moved by at least 1 cm, which with noise off means
                    // mixed ones.
                    if (z <= 0 || truth <= 0 || std::abs(z - truth) < 0.01f)
                        continue;
                    bool nextToJump = false;
                    // A jump is a step of more than 3 cm to a neighbour, or a neighbour without
                    // depth. Mixed pixels with no such neighbour lie deeper inside a surface and
                    // are the ones counted.
                    for (const auto &[dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}})
                        nextToJump |= std::abs(clean.at(x + dx, y + dy) - truth) > 0.03f || clean.at(x + dx, y + dy) <= 0;
                    inner += nextToJump ? 0 : 1;
                }
            QVERIFY2(inner > 10, qPrintable(QString::number(inner)));
        } else {
            // The mean ratio is used because a scale error grows with distance: at 1.002, half a
            // metre reads 1 mm long.
            QVERIFY2(std::abs(ratio - 1.002) < 1e-4, qPrintable(QString::number(ratio)));
            QVERIFY(std::abs(ratioOff - 1.0) < 1e-6);
        }
    }

    // The objects of the scene library differ in size, so no default can be the truth,
    // and the surroundings add the other things on the table and the room.
    void sceneLibraryAndSurroundings()
    {
        const Scene mug, vase(SceneSettings{SceneObject::vase}), cup(SceneSettings{SceneObject::cup});
        // 20 cm: the height the engine assumes when a capture of photos alone is given none.
        const float assumedHeight = 0.2f;
        for (const Scene *scene : {&mug, &vase, &cup}) {
            QVERIFY2(std::abs(scene->objectHeight() - assumedHeight) >= 0.02f, qPrintable(QString::number(scene->objectHeight())));
            // Measured from z = 0 of the object's frame, so the check also fails if the mesh does
            // not stand with its base there.
            float top = 0;
            for (const QVector3D &p : scene->objectMesh().positions)
                top = std::max(top, p.z());
            QVERIFY(std::abs(top - scene->objectHeight()) < 1e-4f);
        }
        QCOMPARE(mug.surroundings().size(), size_t(9)); // floor, four walls, four things on the table
        QCOMPARE(Scene(SceneSettings{SceneObject::mug, false, false}).surroundings().size(), size_t(0));
        // Things stand as close as on a real table: one within touching distance of the
        // object, in every layout, but none in it, standing or lying.
        for (quint32 layout = 1; layout <= 5; ++layout) {
            SceneSettings settings;
            settings.layout = layout;
            Scene scene(settings);
            float closest = INFINITY;
            for (int flips = 0; flips < 2; ++flips) {
                scene.setFlips(flips);
                std::vector<QVector3D> object;
                for (const QVector3D &p : scene.objectMesh().positions)
                    object.push_back(scene.worldFromObject().map(p));
                // Starts at 5 to pass over the floor and the four walls, which come first in the
                // list. The order of surroundings() therefore matters here.
                for (size_t i = 5; i < scene.surroundings().size(); ++i) {
                    QVector3D low(INFINITY, INFINITY, INFINITY), high = -low;
                    for (const QVector3D &p : scene.surroundings()[i].mesh.positions)
                        for (int a = 0; a < 3; ++a) {
                            low[a] = std::min(low[a], p[a]);
                            high[a] = std::max(high[a], p[a]);
                        }
                    for (const QVector3D &o : object) {
                        // Tests the object's vertices against the thing's axis-aligned bounds.
                        // Being below the box is no way out, so a vertex underneath a thing counts
                        // as a collision too.
                        QVERIFY2(o.x() < low.x() || o.x() > high.x() || o.y() < low.y() || o.y() > high.y() || o.z() > high.z(),
                                 qPrintable(QStringLiteral("layout %1, thing %2").arg(layout).arg(i)));
                        // Closeness is required of the standing object only. It is measured
                        // between vertices, so the real gap can only be smaller than this figure.
                        if (flips == 0)
                            for (const QVector3D &p : scene.surroundings()[i].mesh.positions)
                                closest = std::min(closest, (p - o).length());
                    }
                }
            }
            QVERIFY2(closest < 0.015f, qPrintable(QString::number(closest)));
        }
    }

    void flippedObjectRestsOnTheTable()
    {
        Scene scene;
        for (int flips = 0; flips < 3; ++flips) {
            scene.setFlips(flips);
            // Resting means that the lowest vertex is at z = 0: a positive value would float and a
            // negative one would sink into the table.
            float lowest = INFINITY;
            for (const QVector3D &p : scene.objectMesh().positions)
                lowest = std::min(lowest, scene.worldFromObject().map(p).z());
            QVERIFY(std::abs(lowest) < 1e-5f);
        }
        scene.setFlips(1);
        // The object's up axis now lies flat.
        QVERIFY(std::abs(scene.worldFromObject().mapVector(QVector3D(0, 0, 1)).z()) < 1e-5f);
    }

    void autopilotCirclesAtThePassHeight()
    {
        SimulatedPhone phone;
        const QVector3D target(0, 0, 0.1f);
        phone.setTarget(target);
        AutopilotSettings settings;
        settings.degreesPerSecond = 30;
        // Jitter is off so that the path can be held to the tight tolerances below.
        settings.aimJitter = false;
        phone.setAutopilot(settings);
        phone.placeOnCircle();
        double turned = 0, last = phone.heading();
        for (int i = 0; i < 400; ++i) {
            phone.advance(0.03);
            // Wraps the change of heading into -180 to 180 so that passing north does not count as
            // a full turn back. From 359 to 1 degrees: 1 - 359 + 540 = 182, and 182 - 180 = 2.
            const double d = std::fmod(phone.heading() - last + 540.0, 360.0) - 180.0;
            turned += d;
            last = phone.heading();
            const QVector3D offset = phone.pose().position - target;
            QVERIFY(std::abs(std::hypot(offset.x(), offset.y()) - 0.5) < 1e-3);
            // The pass height is an angle seen from the target: 20 degrees at a radius of 0.5 m is
            // about 0.18 m above it.
            QVERIFY(std::abs(offset.z() - 0.5 * std::tan(20 * M_PI / 180)) < 1e-3);
        }
        QVERIFY(std::abs(turned - 360) < 2); // 12 s at 30 degrees a second
        QVERIFY(std::abs(phone.angularSpeed() - 30) < 1);
        // The passes the review sheet advises: lower, higher, and after a flip the flipped heights.
        const std::pair<int, int> passes[] = {{1, 0}, {2, 0}, {1, 1}};
        const double heights[] = {5, 45, 10};
        for (int i = 0; i < 3; ++i) {
            phone.beginPass(passes[i].first, passes[i].second);
            phone.advance(0.03);
            QVERIFY(phone.angularSpeed() < 40); // walks to the new height, no jump
            // Another 4.5 s of walking lets the phone settle before its height is checked. The 45
            // degree pass ends 0.5 m above the target, the 5 degree pass about 0.04 m.
            for (int k = 0; k < 150; ++k)
                phone.advance(0.03);
            QVERIFY(std::abs(phone.pose().position.z() - target.z() - 0.5f * std::tan(heights[i] * M_PI / 180)) < 1e-3);
        }
    }

    void manualMovesAndSpeed()
    {
        SimulatedPhone phone;
        phone.setAutopilot(std::nullopt);
        phone.setPose({QVector3D(0, 0, 0.3f), 90, 0});
        // Takes up the jump made by setPose, so that the speed measured after the next advance
        // covers only the step and the raise.
        phone.advance(0.1);
        phone.step(0.05);
        phone.raise(0.02);
        phone.advance(0.1);
        QVERIFY(std::abs(phone.pose().position.y() - 0.05f) < 1e-5f);
        QVERIFY(std::abs(phone.pose().position.z() - 0.32f) < 1e-5f);
        // Both moves fall into one interval of 0.1 s, so they add as a vector: about 0.054 m in
        // 0.1 s is 0.54 m/s.
        QVERIFY(std::abs(phone.speed() - std::hypot(0.05, 0.02) / 0.1) < 1e-3);
        phone.turn(45);
        phone.advance(0.5);
        QVERIFY(std::abs(phone.heading() - 135) < 1e-6);
        QVERIFY(std::abs(phone.angularSpeed() - 90) < 1e-3);
    }

    void profileParses_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error"); // part of the message, empty = valid
        // Shows that no key is required.
        QTest::newRow("empty object") << QByteArray("{}") << QString();
        QTest::newRow("full") << QByteArray(R"({"idiom":"tablet","orientation":"landscapeLeft","guidedCaptureSupported":false,
            "cameraAccess":"denied","motionAvailable":false,"lightLevel":0.2,
            "faults":{"depthNoise":false,"depthHoles":false,"poseDrift":false,"colourDegradation":false,
                      "correlatedDepthNoise":false,"mixedPixels":false,"depthScaleError":false},
            "autopilot":{"enabled":true,"degreesPerSecond":20,"distanceMetres":0.6,"passElevationDegrees":[10,30],"mistake":"tooFast",
                         "aimJitter":false},
            "objectMasks":false,"scene":{"object":"vase","clutter":false,"room":false},
            "shotsPerPass":25,"seed":9,"objectFlippable":false,"failAtShot":12,
            "lightChanges":[{"atSeconds":5,"lightLevel":0.2},{"atSeconds":9,"lightLevel":1}],"camera":"system"})") << QString();
        QTest::newRow("not json") << QByteArray("{idiom") << QStringLiteral("not valid JSON");
        // Differs from the real key only in the case of one letter. Unknown keys are refused, so a
        // misspelling cannot silently leave a default in force.
        QTest::newRow("unknown key") << QByteArray(R"({"lightlevel":0.5})") << QStringLiteral("unknown key \"lightlevel\"");
        QTest::newRow("bad idiom") << QByteArray(R"({"idiom":"watch"})") << QStringLiteral("\"idiom\" must be one of");
        QTest::newRow("light out of range") << QByteArray(R"({"lightLevel":3})") << QStringLiteral("\"lightLevel\"");
        QTest::newRow("fault not bool") << QByteArray(R"({"faults":{"depthNoise":"no"}})") << QStringLiteral("\"faults.depthNoise\"");
        QTest::newRow("bad object") << QByteArray(R"({"scene":{"object":"teapot"}})") << QStringLiteral("\"scene.object\"");
        // A key inside a group is reported with its path, so the message tells where to look.
        QTest::newRow("unknown scene key") << QByteArray(R"({"scene":{"clutered":true}})")
                                           << QStringLiteral("unknown key \"scene.clutered\"");
        QTest::newRow("bad mistake") << QByteArray(R"({"autopilot":{"mistake":"sloppy"}})") << QStringLiteral("\"autopilot.mistake\"");
        QTest::newRow("light changes out of order")
            << QByteArray(R"({"lightChanges":[{"atSeconds":5,"lightLevel":0.2},{"atSeconds":1,"lightLevel":1}]})")
            << QStringLiteral("\"lightChanges\" must be");
        QTest::newRow("light change without a level") << QByteArray(R"({"lightChanges":[{"atSeconds":5}]})")
                                                       << QStringLiteral("\"lightChanges\" must be");
        QTest::newRow("bad camera") << QByteArray(R"({"camera":"webcam"})") << QStringLiteral("\"camera\" must be one of");
        QTest::newRow("bad flipped heights") << QByteArray(R"({"autopilot":{"flippedPassElevationDegrees":[]}})")
                                             << QStringLiteral("\"autopilot.flippedPassElevationDegrees\"");
    }
    void profileParses()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        QString message;
        const auto profile = DeviceProfile::fromJson(json, &message);
        if (error.isEmpty()) {
            QVERIFY2(profile, qPrintable(message));
        } else {
            QVERIFY(!profile);
            QVERIFY2(message.contains(error), qPrintable(message));
        }
        if (QByteArray(QTest::currentDataTag()) == "full") {
            QCOMPARE(profile->idiom, DeviceProfile::Idiom::tablet);
            QCOMPARE(profile->orientation, DeviceProfile::Orientation::landscapeLeft);
            // Some JSON keys land in fields of another name: guidedCaptureSupported sets
            // isSupported, and the cameraAccess value "denied" clears cameraAccessGranted.
            QVERIFY(!profile->isSupported);
            QVERIFY(!profile->cameraAccessGranted);
            QVERIFY(!profile->motionAvailable);
            QVERIFY(!profile->depthNoise && !profile->depthHoles && !profile->poseDrift && !profile->colourDegradation);
            QVERIFY(!profile->correlatedDepthNoise && !profile->mixedPixels && !profile->depthScaleError);
            QVERIFY(!profile->autopilot->aimJitter && !profile->objectMasks);
            QCOMPARE(profile->scene.object, SceneObject::vase);
            QVERIFY(!profile->scene.clutter && !profile->scene.room);
            QCOMPARE(profile->autopilot->mistake, AutopilotSettings::Mistake::tooFast);
            QCOMPARE(profile->autopilot->passElevationDegrees, (std::vector<double>{10, 30}));
            QCOMPARE(profile->shotsPerPass, 25);
            QCOMPARE(profile->seed, 9u);
            QVERIFY(!profile->objectFlippable);
            QCOMPARE(profile->failAtShot, 12);
            QCOMPARE(profile->lightChanges, (std::vector<DeviceProfile::LightChange>{{5, 0.2}, {9, 1}}));
            QCOMPARE(profile->camera, DeviceProfile::Camera::system);
        }
    }
};

// Needs no window system. The generated moc file is included after the class because the class is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstSceneRenderer)
#include "tst_scene_renderer.moc"
