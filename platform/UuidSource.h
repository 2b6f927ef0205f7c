/*
 * Supplies UUIDs through an interface, so code that needs ids can be given another source than the
 * random one.
 */
#pragma once

#include <QString>
#include <QUuid>

class UuidSource {
public:
    virtual ~UuidSource() = default;
    virtual QUuid next() = 0;
    // Upper-case, no braces: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    static QString text(const QUuid &uuid);
};

class RandomUuidSource final : public UuidSource {
public:
    QUuid next() override { return QUuid::createUuid(); }
};
