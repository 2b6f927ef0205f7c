#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What one modeling job is given: the take, the folder it works in, how many frames to
// pick and the object's height. Passed to the worker process on its command line:
// TAKE WORK_FOLDER [--frames N] [--object-height-cm N]. Header only: the service and the
// worker program share it and nothing else.
struct ModelingJobSettings {
    QString take;
    QString workFolder;
    int frames = 80;
    std::optional<double> objectHeightCm;

    static std::optional<ModelingJobSettings> parse(const QStringList &arguments, QString *error);
    QStringList arguments() const;
};

inline std::optional<ModelingJobSettings> ModelingJobSettings::parse(const QStringList &arguments, QString *error)
{
    auto fail = [error](const QString &message) {
        *error = message;
        return std::nullopt;
    };
    if (arguments.size() < 2)
        return fail(QStringLiteral("usage: elomir-modeling-worker TAKE WORK_FOLDER [--frames N] [--object-height-cm N]"));
    ModelingJobSettings settings;
    settings.take = arguments[0];
    settings.workFolder = arguments[1];
    for (int i = 2; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size())
            return fail(QStringLiteral("option %1 needs a value").arg(arguments[i]));
        bool ok = false;
        if (arguments[i] == QLatin1String("--frames")) {
            settings.frames = arguments[i + 1].toInt(&ok);
            if (!ok || settings.frames < 1)
                return fail(QStringLiteral("invalid frame count \"%1\"").arg(arguments[i + 1]));
        } else if (arguments[i] == QLatin1String("--object-height-cm")) {
            settings.objectHeightCm = arguments[i + 1].toDouble(&ok);
            if (!ok || *settings.objectHeightCm <= 0)
                return fail(QStringLiteral("invalid object height \"%1\"").arg(arguments[i + 1]));
        } else {
            return fail(QStringLiteral("unknown option %1").arg(arguments[i]));
        }
    }
    return settings;
}

inline QStringList ModelingJobSettings::arguments() const
{
    QStringList result{take, workFolder, QStringLiteral("--frames"), QString::number(frames)};
    if (objectHeightCm)
        result << QStringLiteral("--object-height-cm") << QString::number(*objectHeightCm);
    return result;
}
