/*
 * Reaches screens by name through Qt's meta-object system, so the caller needs none of their
 * headers. The other readers go through read(), while tap() and write() check for themselves; what
 * is missing becomes a ScreenError for the caller to catch.
 */
#include "ScreenReader.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>

namespace ScreenReader {

namespace {
QString describe(const QObject *screen)
{
    return screen ? QString::fromLatin1(screen->metaObject()->className()) : QStringLiteral("(no screen)");
}
} // namespace

QVariant read(const QObject *screen, const char *property)
{
    // Without this test Qt would return an invalid value, which text() and flag() would pass on as
    // "" and false.
    if (!screen || screen->metaObject()->indexOfProperty(property) < 0)
        throw ScreenError(QStringLiteral("%1 shows no \"%2\"").arg(describe(screen), QLatin1String(property)).toStdString());
    return screen->property(property);
}

QString text(const QObject *screen, const char *property)
{
    return read(screen, property).toString();
}

bool flag(const QObject *screen, const char *property)
{
    return read(screen, property).toBool();
}

QObject *child(const QObject *screen, const char *property)
{
    return read(screen, property).value<QObject *>();
}

QList<QObject *> children(const QObject *screen, const char *property)
{
    const QVariant value = read(screen, property);
    QList<QObject *> result;
    if (value.canConvert<QList<QObject *>>())
        result = value.value<QList<QObject *>>();
    // A list of variants is unpacked item by item; items that are no objects, or null, are
    // dropped.
    if (result.isEmpty()) {
        for (const QVariant &item : value.toList())
            if (auto *object = item.value<QObject *>())
                result << object;
    }
    return result;
}

void tap(QObject *screen, const char *action)
{
    // "tap" is looked up as "tap()", so the action must be callable without arguments.
    if (!screen || screen->metaObject()->indexOfMethod(QMetaObject::normalizedSignature((QByteArray(action) + "()").constData())) < 0)
        throw ScreenError(QStringLiteral("%1 has no action \"%2\"").arg(describe(screen), QLatin1String(action)).toStdString());
    // A direct call: the action has run when tap() returns.
    QMetaObject::invokeMethod(screen, action, Qt::DirectConnection);
}

void write(QObject *screen, const char *property, const QVariant &value)
{
    const int index = screen ? screen->metaObject()->indexOfProperty(property) : -1;
    // A read-only property throws just like a missing one.
    if (index < 0 || !screen->metaObject()->property(index).isWritable())
        throw ScreenError(QStringLiteral("%1 lets nobody set \"%2\"").arg(describe(screen), QLatin1String(property)).toStdString());
    screen->setProperty(property, value);
}

} // namespace ScreenReader
