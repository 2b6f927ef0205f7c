/*
 * Runs the validator script under node and takes its exit code as the verdict; failing to start or
 * exceeding two minutes also yields an invalid result.
 */
#include "GltfValidator.h"

#include <QProcess>

GltfValidation validateGltf(const QString &path)
{
    QProcess node;
    node.start(QStringLiteral("node"), {QStringLiteral(ELOMIR_GLTF_VALIDATOR), path});
    if (!node.waitForFinished(120000))
        return {false, "the glTF validator did not finish: " + node.errorString().toUtf8()};
    const QByteArray report = node.readAllStandardOutput().trimmed() + node.readAllStandardError().trimmed();
    return {node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0, report};
}
