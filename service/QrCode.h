#pragma once

#include <QByteArray>
#include <QString>

// A PNG of `size` x `size` pixels showing the QR code of `text` (black on white, with
// the standard quiet zone), or empty when the text cannot be encoded.
QByteArray qrCodePng(const QString &text, int size);
