#pragma once

#include "ScriptedPeer.h"

#include <QList>
#include <QString>

// One seeded schedule of faults for a chunked upload: the take's size and, for every
// attempt of every chunk (and every connection's arrival), what the peer does. The same
// seed always gives the same schedule.
class FaultSchedule {
public:
    enum class Fault {
        none,
        dropBeforeRead, // connection closed when the head is in, body unread
        dropAfterRead,  // body read (and kept), connection closed without a reply
        clientError,    // 4xx with a text that is no refusal
        serverError,    // 5xx
        refusal,        // "No slot available" or an "Error: ..." text
        delay,          // the reply comes late, on both sides of the time-outs
        trickle,        // the reply's body one byte every two seconds
        outOfOrder,     // held a moment so later replies overtake it
        duplicate,      // the reply written twice
    };

    static FaultSchedule fromSeed(quint64 seed);

    quint64 seed() const { return seed_; }
    qint64 takeSize() const { return takeSize_; }
    QByteArray takeBytes() const;

    // What happens to a chunk's attempt (1-based) that reached the peer whole.
    Fault faultFor(int chunkIndex, int attempt) const;
    bool dropOnArrival(int arrival) const;
    // `normal` is the reply a sound service gives; the answer the schedule gives instead.
    PeerAnswer answer(Fault fault, const PeerAnswer &normal, int chunkIndex, int attempt) const;

    QString describe() const;
    static QString name(Fault fault);

private:
    double uniform(quint64 a, quint64 b, quint64 salt) const; // [0, 1), fixed by the seed
    int pick(int count, quint64 a, quint64 b, quint64 salt) const;

    quint64 seed_ = 0;
    qint64 takeSize_ = 0;
    double faultRate_ = 0;
    double dropOnArrivalRate_ = 0;
    QList<Fault> faults_; // the kinds this schedule uses
};
