#include "StaticFeatures.h"

#include <QtTest>

#include <cmath>
#include <random>

using FeatureMatching::ImageFeatures;
using FeatureMatching::PairMatches;

namespace {

// Synthetic tracks over `photos` photos of 640 x 480, matched in capture order with the
// next three photos as the engine pairs them. Each track's position in a photo comes from
// `at(track, photo)`; a little detector noise is added to every position.
struct SyntheticMatches {
    std::vector<ImageFeatures> features;
    std::vector<PairMatches> pairs;
    std::vector<std::vector<int>> trackOf; // per photo, per feature

    SyntheticMatches(int photos, int tracks, const std::function<std::optional<QPointF>(int, int)> &at)
    {
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.f, 0.25f);
        features.resize(size_t(photos));
        trackOf.resize(size_t(photos));
        std::vector<std::vector<int>> featureOf(size_t(photos), std::vector<int>(size_t(tracks), -1));
        for (int p = 0; p < photos; ++p)
            for (int t = 0; t < tracks; ++t)
                if (const auto position = at(t, p)) {
                    featureOf[size_t(p)][size_t(t)] = int(features[size_t(p)].points.size());
                    features[size_t(p)].points.emplace_back(float(position->x()) + noise(random), float(position->y()) + noise(random));
                    trackOf[size_t(p)].push_back(t);
                }
        for (int p = 0; p < photos; ++p)
            for (int q = p + 1; q < std::min(photos, p + 4); ++q) {
                PairMatches pair{p, q, {}};
                for (int t = 0; t < tracks; ++t)
                    if (featureOf[size_t(p)][size_t(t)] >= 0 && featureOf[size_t(q)][size_t(t)] >= 0)
                        pair.matches.emplace_back(featureOf[size_t(p)][size_t(t)], featureOf[size_t(q)][size_t(t)]);
                pairs.push_back(std::move(pair));
            }
    }
};

// A point of the room: the same pixel in every photo.
QPointF roomPoint(int track)
{
    return {20.0 + (track * 37) % 600, 20.0 + (track * 53) % 440};
}

// A point of the object turning about a vertical axis through the image's centre: moves
// across the image from photo to photo, fastest far from the axis.
QPointF objectPoint(int track, int photo)
{
    const double radius = 30 + (track * 13) % 90, height = 120 + (track * 29) % 240;
    const double angle = track * 0.7 + photo * 10.0 * M_PI / 180.0;
    return {320 + radius * std::sin(angle), height + 0.2 * radius * std::cos(angle)};
}

} // namespace

class TstStaticFeatures : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void turntableIsTheStillBackgroundAcrossManyPhotos_data();
    void turntableIsTheStillBackgroundAcrossManyPhotos();
};

void TstStaticFeatures::turntableIsTheStillBackgroundAcrossManyPhotos_data()
{
    QTest::addColumn<int>("roomTracks");
    QTest::addColumn<int>("stillPhotos"); // photos in a row the room stays put in; the camera moves between
    QTest::addColumn<double>("driftPixels"); // a slow drift of every room point per photo
    QTest::addColumn<bool>("turntable");
    QTest::addColumn<int>("staticRoomTracks");

    // The room stands still in all 16 photos while the object turns.
    QTest::newRow("turntable") << 80 << 16 << 0.0 << true << 80;
    // The camera moved: the room shifts 12 pixels between photos, nothing is static.
    QTest::newRow("camera moves") << 80 << 1 << 0.0 << false << 0;
    // The camera paused for three photos: static there, but not across many photos.
    QTest::newRow("camera pauses") << 80 << 3 << 0.0 << false << 0;
    // A few marks burnt into every photo are static, yet no turntable.
    QTest::newRow("marks in every photo") << 12 << 16 << 0.0 << false << 12;
    // Each step is small but the points wander far over the photos: not static.
    QTest::newRow("slow drift") << 80 << 16 << 1.2 << false << 0;
}

void TstStaticFeatures::turntableIsTheStillBackgroundAcrossManyPhotos()
{
    QFETCH(int, roomTracks);
    QFETCH(int, stillPhotos);
    QFETCH(double, driftPixels);
    QFETCH(bool, turntable);
    QFETCH(int, staticRoomTracks);
    constexpr int photos = 16, objectTracks = 150;
    const SyntheticMatches matches(photos, roomTracks + objectTracks, [&](int track, int photo) -> std::optional<QPointF> {
        if (track >= roomTracks)
            return objectPoint(track, photo);
        // The camera's position changes once every `stillPhotos` photos.
        const double shift = 12.0 * (photo / stillPhotos) + driftPixels * photo;
        const QPointF p = roomPoint(track) + QPointF(shift, 0);
        if (p.x() < 0 || p.x() >= 640)
            return std::nullopt;
        return p;
    });
    const StaticFeatures found(matches.features, matches.pairs, std::vector<double>(photos, 1.0));

    QCOMPARE(found.takenAsTurntable(), turntable);
    QCOMPARE(found.tracks(), staticRoomTracks);
    int staticObject = 0, staticRoom = 0;
    for (int p = 0; p < photos; ++p)
        for (size_t f = 0; f < matches.trackOf[size_t(p)].size(); ++f)
            if (found.isStatic(p, int(f)))
                ++(matches.trackOf[size_t(p)][f] >= roomTracks ? staticObject : staticRoom);
    QCOMPARE(staticObject, 0);
    QCOMPARE(staticRoom, staticRoomTracks * photos);
    QCOMPARE(found.features(), staticRoom);
}

QTEST_GUILESS_MAIN(TstStaticFeatures)
#include "tst_static_features.moc"
