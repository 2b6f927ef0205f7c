/*
 * Turns the raw bytes of posted forms into fields. For a multipart body, the boundary taken from
 * the content type goes to the parser, which walks the body once from delimiter to delimiter and
 * stops with a reason at the first deviation. Names and types are copied, but part data is handed
 * out as views, so the body must outlive the parts. URL-encoded forms are decoded separately into
 * a hash.
 */
#include "Multipart.h"

#include <QRegularExpression>

QByteArray multipartBoundary(const QByteArray &contentType)
{
    // The back reference makes the closing quote match the opening one: boundary="X" and
    // boundary=X both give X. A lone quote or a further parameter after the boundary gives an
    // empty result, which parseMultipart refuses.
    static const QRegularExpression form(QStringLiteral("^multipart/form-data;\\s*boundary=(\"?)([^\";]{1,70})\\1$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const auto match = form.match(QString::fromLatin1(contentType.trimmed()));
    return match.hasMatch() ? match.captured(2).toLatin1() : QByteArray();
}

bool parseMultipart(QByteArrayView body, const QByteArray &boundary, QList<MultipartPart> &parts, QString &error,
                    int maxParts)
{
    parts.clear();
    if (boundary.isEmpty()) {
        error = QStringLiteral("no multipart boundary");
        return false;
    }
    const QByteArray first = "--" + boundary + "\r\n";
    // The line break before the dashes belongs to the delimiter, not to the data. With boundary X,
    // a body of one part with the single header Content-Disposition: form-data; name="a" and the
    // data "hi" has that header from 5 to 45 and its data from 49 to 51; pos then lands on 56,
    // where only "--" and CRLF remain.
    const QByteArray delimiter = "\r\n--" + boundary;
    if (!body.startsWith(first)) {
        error = QStringLiteral("body does not start with the boundary line");
        return false;
    }
    static const QRegularExpression disposition(
        QStringLiteral("^Content-Disposition: form-data; name=\"([^\"]*)\"(?:; filename=\"([^\"]*)\")?$"));
    qsizetype pos = first.size();
    for (;;) {
        // A form has a known number of fields: a body of many tiny parts is refused before
        // they pile up.
        if (parts.size() >= maxParts) {
            error = QStringLiteral("more than %1 parts").arg(maxParts);
            parts.clear();
            return false;
        }
        const qsizetype headerEnd = body.indexOf(QByteArrayView("\r\n\r\n"), pos);
        if (headerEnd < 0) {
            error = QStringLiteral("part %1 has no end of headers").arg(parts.size());
            return false;
        }
        MultipartPart part;
        bool haveDisposition = false;
        QList<QByteArray> lines;
        for (qsizetype at = pos; at < headerEnd;) {
            qsizetype next = body.indexOf(QByteArrayView("\r\n"), at);
            if (next < 0 || next > headerEnd)
                next = headerEnd;
            lines.append(body.sliced(at, next - at).toByteArray());
            at = next + 2;
        }
        for (const QByteArray &line : lines) {
            if (line.contains('\r') || line.contains('\n')) {
                error = QStringLiteral("part %1 has a header line without CRLF").arg(parts.size());
                return false;
            }
            const QString text = QString::fromUtf8(line);
            if (text.startsWith(QLatin1String("Content-Disposition:"), Qt::CaseInsensitive)) {
                const auto match = disposition.match(text);
                if (!match.hasMatch() || haveDisposition) {
                    error = QStringLiteral("part %1 has a malformed Content-Disposition").arg(parts.size());
                    return false;
                }
                haveDisposition = true;
                part.name = match.captured(1).toUtf8();
                // A group that took no part in the match starts at -1, so filename="" still counts
                // as having a filename.
                part.hasFilename = match.capturedStart(2) >= 0;
                part.filename = match.captured(2).toUtf8();
            } else if (text.startsWith(QLatin1String("Content-Type: ")) && part.contentType.isEmpty()) {
                part.contentType = line.mid(14);
            } else {
                error = QStringLiteral("part %1 has an unexpected header").arg(parts.size());
                return false;
            }
        }
        if (!haveDisposition) {
            error = QStringLiteral("part %1 has no Content-Disposition").arg(parts.size());
            return false;
        }
        const qsizetype dataStart = headerEnd + 4;
        const qsizetype dataEnd = body.indexOf(QByteArrayView(delimiter), dataStart);
        if (dataEnd < 0) {
            error = QStringLiteral("part %1 is not closed by a boundary").arg(parts.size());
            return false;
        }
        part.data = body.sliced(dataStart, dataEnd - dataStart);
        parts.append(part);
        pos = dataEnd + delimiter.size();
        // This is all that is left of the body, so the exact comparison below also refuses bytes
        // after the closing delimiter.
        const QByteArrayView rest = body.sliced(pos);
        if (rest.startsWith("\r\n")) {
            pos += 2;
            continue;
        }
        if (rest == QByteArrayView("--\r\n"))
            return true;
        error = rest.startsWith("--") ? QStringLiteral("closing boundary is not followed by exactly CRLF")
                                      : QStringLiteral("boundary line is not followed by CRLF");
        return false;
    }
}

QHash<QString, QString> parseUrlEncodedForm(QByteArrayView body)
{
    QHash<QString, QString> fields;
    for (const QByteArray &pair : body.toByteArray().split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first equals sign separates: "a=1=2" gives a the value "1=2", and "a" alone
        // gives it an empty one.
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = eq < 0 ? pair : pair.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Splitting comes first and plus signs are replaced before percent decoding, so encoded
        // separators and pluses survive: "a=1%262%2B3+4" gives "1&2+3 4".
        name.replace('+', ' ');
        value.replace('+', ' ');
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value)));
    }
    return fields;
}
