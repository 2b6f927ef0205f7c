#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

// One part of a multipart/form-data body. `data` points into the parsed body.
struct MultipartPart {
    QByteArray name;
    bool hasFilename = false;
    QByteArray filename;
    QByteArray contentType; // empty when the part has none
    QByteArrayView data;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or empty.
QByteArray multipartBoundary(const QByteArray &contentType);

// Strict parsing: the body must start with the first delimiter line, every part must
// carry a form-data Content-Disposition (and at most a Content-Type), and the closing
// delimiter followed by CRLF must end the body, after at most `maxParts` parts. Returns
// false with a reason otherwise.
bool parseMultipart(QByteArrayView body, const QByteArray &boundary, QList<MultipartPart> &parts, QString &error,
                    int maxParts = 16);

// application/x-www-form-urlencoded fields ('+' is a space); a repeated name keeps its
// last value.
QHash<QString, QString> parseUrlEncodedForm(QByteArrayView body);
