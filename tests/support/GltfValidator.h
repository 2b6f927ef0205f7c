#pragma once

#include <QByteArray>
#include <QString>

// The Khronos glTF validator (npm, under node) on a written file: whether it found no
// error, and its report for the failure message.
struct GltfValidation {
    bool valid = false;
    QByteArray report;
};

GltfValidation validateGltf(const QString &path);
