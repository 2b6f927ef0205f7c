/*
 * Turns a profile's JSON text into a DeviceProfile by starting from the struct's defaults and
 * overwriting the fields whose keys are present. fromFile reads the bytes and hands them to
 * fromJson, which wraps the top object and its nested objects in Readers that share the caller's
 * one error string. Checks are chained so that the first failure ends the reading and its message
 * stays. The caller gets either a complete profile or nothing, and must pass a valid `error`
 * pointer because it is written without a null test.
 */
#include "DeviceProfile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// Reads one object's keys, remembering the first problem.
class Reader {
public:
    // Keeps its own copy of the object but only a pointer to the error string, which must
    // therefore outlive the reader. The prefix is put before the key in messages: "faults." and
    // "depthNoise" are reported as "faults.depthNoise".
    Reader(const QJsonObject &object, QString prefix, QString *error) : o_(object), prefix_(std::move(prefix)), error_(error) {}

    // The other methods look keys up by name and would pass over a misspelt one in silence, so
    // this has to run on each object as well. A new key must be added to the caller's list here
    // and also read.
    bool checkKeys(const QStringList &allowed)
    {
        for (const QString &key : o_.keys())
            if (!allowed.contains(key))
                return fail(QStringLiteral("unknown key \"%1%2\"").arg(prefix_, key));
        return true;
    }
    // A missing key succeeds and leaves `*out` untouched, which is how the defaults survive. An
    // explicit null is present but not a boolean, so it fails.
    bool boolean(const char *key, bool *out)
    {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined())
            return true;
        if (!v.isBool())
            return fail(QStringLiteral("\"%1%2\" must be true or false").arg(prefix_, QLatin1String(key)));
        *out = v.toBool();
        return true;
    }
    // Both limits are allowed values. A fraction passes too, even for settings that end up as
    // integers; fromJson cuts it off afterwards.
    bool number(const char *key, double *out, double min, double max)
    {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined())
            return true;
        if (!v.isDouble() || v.toDouble() < min || v.toDouble() > max)
            return fail(QStringLiteral("\"%1%2\" must be a number from %3 to %4").arg(prefix_, QLatin1String(key)).arg(min).arg(max));
        *out = v.toDouble();
        return true;
    }
    // Maps a JSON string to the value paired with it. Names that don't match are gathered on the
    // way, so when the loop runs out `allowed` holds the full list for the message. A value that
    // isn't a string matches no name and ends there too.
    template <typename E>
    bool choice(const char *key, E *out, std::initializer_list<std::pair<const char *, E>> names)
    {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (v.isUndefined())
            return true;
        QStringList allowed;
        for (const auto &[name, value] : names) {
            if (v.toString() == QLatin1String(name)) {
                *out = value;
                return true;
            }
            allowed << QLatin1String(name);
        }
        return fail(QStringLiteral("\"%1%2\" must be one of %3").arg(prefix_, QLatin1String(key), allowed.join(", ")));
    }
    // Returns false so that a check can store its message and stop the caller's && chain in one
    // statement.
    bool fail(const QString &message)
    {
        *error_ = message;
        return false;
    }
    QJsonValue value(const char *key) const { return o_.value(QLatin1String(key)); }

private:
    QJsonObject o_;
    QString prefix_;
    QString *error_;
};

// Appends to `out`, which the caller passes in empty. Entries read before a bad one stay in it,
// which does no harm because fromJson then drops the whole profile.
bool readLightChanges(const QJsonValue &value, std::vector<DeviceProfile::LightChange> *out, QString *error)
{
    if (value.isUndefined())
        return true;
    const QString wrong = QStringLiteral("\"lightChanges\" must be an array of {\"atSeconds\": 0 or more, "
                                         "\"lightLevel\": 0 to 1} in time order");
    if (!value.isArray()) {
        *error = wrong;
        return false;
    }
    for (const QJsonValue &item : value.toArray()) {
        if (!item.isObject()) {
            *error = wrong;
            return false;
        }
        DeviceProfile::LightChange change;
        Reader c(item.toObject(), QStringLiteral("lightChanges."), error);
        if (!c.checkKeys({"atSeconds", "lightLevel"}))
            return false;
        // Both keys are required here, and `number` would accept a missing one, hence the separate
        // test for undefined. The order test comes last because it needs the time just read: 10
        // then 10 passes, 10 then 5 fails. The general message replaces whatever `number` wrote.
        if (c.value("atSeconds").isUndefined() || c.value("lightLevel").isUndefined()
            || !c.number("atSeconds", &change.atSeconds, 0, 1e6) || !c.number("lightLevel", &change.lightLevel, 0, 1)
            || (!out->empty() && change.atSeconds < out->back().atSeconds)) {
            *error = wrong;
            return false;
        }
        out->push_back(change);
    }
    return true;
}

// A list of elevations, each within the walkable range.
bool readElevations(const QJsonValue &value, const QString &key, std::vector<double> *out, QString *error)
{
    if (value.isUndefined())
        return true;
    // A given list replaces the default one instead of extending it.
    out->clear();
    for (const QJsonValue &e : value.toArray()) {
        if (!e.isDouble() || std::abs(e.toDouble()) > 85) {
            *error = QStringLiteral("\"%1\" must hold numbers from -85 to 85").arg(key);
            return false;
        }
        out->push_back(e.toDouble());
    }
    // toArray() turns any other type into an empty array, so the loop above does nothing for it.
    // Testing after the loop catches a wrong type and an empty list with one message.
    if (!value.isArray() || out->empty()) {
        *error = QStringLiteral("\"%1\" must be a non-empty array").arg(key);
        return false;
    }
    return true;
}

} // namespace

std::optional<DeviceProfile> DeviceProfile::fromJson(const QByteArray &json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not valid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("the profile must be a JSON object");
        return std::nullopt;
    }
    DeviceProfile p;
    Reader r(doc.object(), QString(), error);
    using O = Orientation;
    // `number` writes doubles, so the integer settings pass through these copies, which start at
    // the defaults in case their keys are missing. A double holds the largest seed, 4294967295,
    // exactly.
    double shotsPerPass = p.shotsPerPass, seed = p.seed, failAtShot = p.failAtShot;
    // Of "faults", "scene" and "autopilot" only the names are accepted here; their contents are
    // checked further down by readers of their own.
    bool ok = r.checkKeys({"idiom", "orientation", "guidedCaptureSupported", "cameraAccess", "motionAvailable",
                           "lightLevel", "faults", "autopilot", "shotsPerPass", "seed", "objectFlippable", "depthSensor",
                           "objectMasks", "scene", "failAtShot", "lightChanges", "camera"})
              && r.choice("idiom", &p.idiom, {{"phone", Idiom::phone}, {"tablet", Idiom::tablet}})
              && r.choice("orientation", &p.orientation,
                          {{"unknown", O::unknown}, {"portrait", O::portrait}, {"portraitUpsideDown", O::portraitUpsideDown},
                           {"landscapeLeft", O::landscapeLeft}, {"landscapeRight", O::landscapeRight},
                           {"faceUp", O::faceUp}, {"faceDown", O::faceDown}})
              && r.boolean("guidedCaptureSupported", &p.isSupported)
              && r.choice("cameraAccess", &p.cameraAccessGranted, {{"granted", true}, {"denied", false}})
              && r.boolean("motionAvailable", &p.motionAvailable)
              && r.boolean("depthSensor", &p.depthSensor)
              && r.boolean("objectMasks", &p.objectMasks)
              && r.number("lightLevel", &p.lightLevel, 0, 1)
              && r.number("shotsPerPass", &shotsPerPass, 1, 10000)
              && r.number("seed", &seed, 0, 4294967295.0)
              && r.boolean("objectFlippable", &p.objectFlippable)
              && r.number("failAtShot", &failAtShot, 0, 100000)
              && r.choice("camera", &p.camera, {{"simulated", Camera::simulated}, {"system", Camera::system}})
              && readLightChanges(r.value("lightChanges"), &p.lightChanges, error);
    if (!ok)
        return std::nullopt;
    // The ranges checked above make these casts well defined. They truncate: 60.9 shots become 60.
    p.shotsPerPass = int(shotsPerPass);
    p.seed = quint32(seed);
    p.failAtShot = int(failAtShot);

    const QJsonValue faults = r.value("faults");
    if (!faults.isUndefined()) {
        if (!faults.isObject()) {
            *error = QStringLiteral("\"faults\" must be an object");
            return std::nullopt;
        }
        Reader f(faults.toObject(), QStringLiteral("faults."), error);
        if (!(f.checkKeys({"depthNoise", "depthHoles", "poseDrift", "colourDegradation", "correlatedDepthNoise",
                           "mixedPixels", "depthScaleError", "fixedPatternNoise", "trackingJitter"})
              && f.boolean("depthNoise", &p.depthNoise) && f.boolean("depthHoles", &p.depthHoles)
              && f.boolean("poseDrift", &p.poseDrift) && f.boolean("colourDegradation", &p.colourDegradation)
              && f.boolean("correlatedDepthNoise", &p.correlatedDepthNoise) && f.boolean("mixedPixels", &p.mixedPixels)
              && f.boolean("depthScaleError", &p.depthScaleError)
              && f.boolean("fixedPatternNoise", &p.fixedPatternNoise) && f.boolean("trackingJitter", &p.trackingJitter)))
            return std::nullopt;
    }

    const QJsonValue scene = r.value("scene");
    if (!scene.isUndefined()) {
        if (!scene.isObject()) {
            *error = QStringLiteral("\"scene\" must be an object");
            return std::nullopt;
        }
        Reader sc(scene.toObject(), QStringLiteral("scene."), error);
        if (!(sc.checkKeys({"object", "clutter", "room"}) && sc.boolean("clutter", &p.scene.clutter)
              && sc.boolean("room", &p.scene.room)))
            return std::nullopt;
        const QJsonValue object = sc.value("object");
        if (!object.isUndefined()) {
            const auto parsed = object.isString() ? Scene::objectFromName(object.toString()) : std::nullopt;
            if (!parsed) {
                *error = QStringLiteral("\"scene.object\" must be one of mug, vase, cup");
                return std::nullopt;
            }
            p.scene.object = *parsed;
        }
    }

    // Null and absent differ: null switches the autopilot off, while an absent key leaves the
    // default autopilot running. An object starts from fresh settings and changes just the keys it
    // names.
    const QJsonValue autopilot = r.value("autopilot");
    if (autopilot.isNull()) {
        p.autopilot.reset();
    } else if (!autopilot.isUndefined()) {
        if (!autopilot.isObject()) {
            *error = QStringLiteral("\"autopilot\" must be an object or null");
            return std::nullopt;
        }
        Reader a(autopilot.toObject(), QStringLiteral("autopilot."), error);
        AutopilotSettings s;
        bool enabled = true;
        QString mistake = QStringLiteral("none");
        if (!(a.checkKeys({"enabled", "degreesPerSecond", "distanceMetres", "passElevationDegrees",
                           "flippedPassElevationDegrees", "mistake", "aimJitter"})
              && a.boolean("enabled", &enabled) && a.boolean("aimJitter", &s.aimJitter) && a.number("degreesPerSecond", &s.degreesPerSecond, 0, 720)
              && a.number("distanceMetres", &s.distanceMetres, 0.05, 10)))
            return std::nullopt;
        const QJsonValue m = a.value("mistake");
        if (!m.isUndefined()) {
            const auto parsed = m.isString() ? AutopilotSettings::mistakeFromName(m.toString()) : std::nullopt;
            if (!parsed) {
                *error = QStringLiteral("\"autopilot.mistake\" must be one of none, tooClose, tooFar, tooFast, aimingAway, erratic");
                return std::nullopt;
            }
            s.mistake = *parsed;
        }
        if (!readElevations(a.value("passElevationDegrees"), QStringLiteral("autopilot.passElevationDegrees"),
                            &s.passElevationDegrees, error)
            || !readElevations(a.value("flippedPassElevationDegrees"),
                               QStringLiteral("autopilot.flippedPassElevationDegrees"), &s.flippedPassElevationDegrees, error))
            return std::nullopt;
        // Decided after the other keys have been checked, so a bad speed or elevation is an error
        // even when "enabled" is false.
        if (enabled)
            p.autopilot = s;
        else
            p.autopilot.reset();
    }
    return p;
}

std::optional<DeviceProfile> DeviceProfile::fromFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the device profile %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    auto profile = fromJson(file.readAll(), error);
    // Puts the path in front of the message fromJson left, so the user sees which file holds the
    // offending key.
    if (!profile)
        *error = QStringLiteral("device profile %1: %2").arg(path, *error);
    return profile;
}
