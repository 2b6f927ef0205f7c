#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>

// A PNG of `size` x `size` pixels showing the QR code of `text` (`foreground` modules on
// `background`, with the standard quiet zone), or empty when the text cannot be encoded.
QByteArray qrCodePng(const QString &text, int size, const QColor &foreground = Qt::black,
                     const QColor &background = Qt::white);
