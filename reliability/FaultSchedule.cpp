/*
 * Derives a repeatable test case from one seed: the size and bytes of a take, the kinds of fault
 * and their rates, and the fate of each request. fromSeed() fixes the size, faults and rates; then
 * faultFor() and dropOnArrival() decide request by request, and answer() bends the peer's normal
 * answer to the chosen fault. These decisions are hashes of the seed, a place and a salt, not
 * draws from a running generator, so they do not depend on the order in which they are asked for.
 */
#include "FaultSchedule.h"

#include <QStringList>

#include <random>

namespace {
constexpr qint64 chunkBytes = 5242880;

quint64 mix(quint64 x)
{
    // splitmix64: a well-spread hash of the schedule's seed and the decision's place.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Positions in this list feed the hash and the picks, so a new order changes what a given seed
// produces.
const QList<FaultSchedule::Fault> allFaults{
    FaultSchedule::Fault::dropBeforeRead, FaultSchedule::Fault::dropAfterRead, FaultSchedule::Fault::clientError,
    FaultSchedule::Fault::serverError,    FaultSchedule::Fault::refusal,       FaultSchedule::Fault::delay,
    FaultSchedule::Fault::trickle,        FaultSchedule::Fault::outOfOrder,    FaultSchedule::Fault::duplicate,
};
} // namespace

double FaultSchedule::uniform(quint64 a, quint64 b, quint64 salt) const
{
    // The salt gives each kind of decision its own value for the same a and b.
    const quint64 h = mix(mix(mix(seed_ ^ (salt << 48)) ^ a) ^ (b << 20));
    // The top 53 bits fit a double exactly, so the result is at least 0 and below 1.
    return double(h >> 11) / double(1ull << 53);
}

int FaultSchedule::pick(int count, quint64 a, quint64 b, quint64 salt) const
{
    // Splits the range into equal shares: with a count of 3, a draw of 0.5 gives int(1.5) = 1. The
    // count must be at least 1, as 0 would give -1.
    return std::min(count - 1, int(uniform(a, b, salt) * count));
}

FaultSchedule FaultSchedule::fromSeed(quint64 seed)
{
    FaultSchedule s;
    s.seed_ = seed;
    // Mostly short takes; one in ten long enough to need more than ten requests.
    const double length = s.uniform(0, 0, 1);
    // Gives 1 to 3, 4 to 8, or 11 to 13 chunks.
    const int chunks = length < 0.6 ? 1 + s.pick(3, 0, 0, 2) : length < 0.9 ? 4 + s.pick(5, 0, 0, 2) : 11 + s.pick(3, 0, 0, 2);
    // The last chunk holds at least one byte and is never full. Three chunks and a draw of 0.5
    // give 10485760 + 1 + 2621439 = 13107200 bytes.
    s.takeSize_ = qint64(chunks - 1) * chunkBytes + 1 + qint64(s.uniform(0, 0, 3) * (chunkBytes - 1));
    // One schedule in five runs without faults: the sound path is a case too.
    if (s.uniform(0, 0, 4) >= 0.2) {
        s.faultRate_ = 0.05 + 0.35 * s.uniform(0, 0, 5);
        for (int i = 0; i < allFaults.size(); ++i)
            if (s.uniform(0, quint64(i), 6) < 0.45)
                s.faults_ << allFaults[i];
        if (s.faults_.isEmpty())
            s.faults_ << allFaults[s.pick(int(allFaults.size()), 0, 0, 7)];
        // This fault is decided by arrival number instead of by chunk, so it gets its own rate and
        // then leaves the list. The list may end up empty, and faultFor() then gives none.
        s.dropOnArrivalRate_ = s.faults_.contains(Fault::dropBeforeRead) ? s.faultRate_ : 0.0;
        s.faults_.removeAll(Fault::dropBeforeRead);
    }
    return s;
}

QByteArray FaultSchedule::takeBytes() const
{
    QByteArray bytes(takeSize_, Qt::Uninitialized);
    std::mt19937_64 random(seed_);
    auto *words = reinterpret_cast<quint64 *>(bytes.data());
    for (qint64 i = 0; i < takeSize_ / 8; ++i)
        words[i] = random();
    // Fills the bytes after the last whole word: a size of 21 takes two words and five single
    // bytes.
    for (qint64 i = takeSize_ / 8 * 8; i < takeSize_; ++i)
        bytes[i] = char(random());
    return bytes;
}

FaultSchedule::Fault FaultSchedule::faultFor(int chunkIndex, int attempt) const
{
    // Chunk and attempt are both hashed, so a retry draws afresh while the same pair keeps its
    // fault.
    if (faults_.isEmpty() || uniform(quint64(chunkIndex), quint64(attempt), 10) >= faultRate_)
        return Fault::none;
    return faults_[pick(int(faults_.size()), quint64(chunkIndex), quint64(attempt), 11)];
}

bool FaultSchedule::dropOnArrival(int arrival) const
{
    return uniform(quint64(arrival), 0, 12) < dropOnArrivalRate_;
}

PeerAnswer FaultSchedule::answer(Fault fault, const PeerAnswer &normal, int chunkIndex, int attempt) const
{
    const quint64 a = quint64(chunkIndex), b = quint64(attempt);
    PeerAnswer answer = normal;
    switch (fault) {
    case Fault::none:
    case Fault::dropBeforeRead:
        break;
    case Fault::dropAfterRead:
        answer.kind = PeerAnswer::Kind::dropAfterBody;
        break;
    case Fault::clientError: {
        static const int statuses[] = {400, 403, 404, 407, 409, 413, 418, 429};
        static const QByteArray texts[] = {"", "Bad Request", "<html><body>Forbidden</body></html>"};
        answer = PeerAnswer::text(statuses[pick(8, a, b, 20)], texts[pick(3, a, b, 21)]);
        break;
    }
    case Fault::serverError: {
        static const int statuses[] = {500, 502, 503, 504};
        static const QByteArray texts[] = {"", "Service Unavailable", "upstream timed out"};
        answer = PeerAnswer::text(statuses[pick(4, a, b, 22)], texts[pick(3, a, b, 23)]);
        break;
    }
    case Fault::refusal: {
        static const QByteArray texts[] = {"No slot available", "Error: the service is busy", "Error"};
        // About half the refusals carry status 200, so the status alone does not show the failure.
        answer = PeerAnswer::text(pick(2, a, b, 24) ? 503 : 200, texts[pick(3, a, b, 25)]);
        break;
    }
    case Fault::delay: {
        // Either side of the request time-out (60 s) and of the whole-request limit (300 s).
        static const int seconds[] = {2, 59, 61, 299, 301, 900};
        answer.delay = std::chrono::seconds(seconds[pick(6, a, b, 26)]);
        break;
    }
    case Fault::trickle:
        answer.trickleEvery = std::chrono::seconds(2);
        break;
    case Fault::outOfOrder:
        // Waits 200 to 3199 ms, so that later requests can be answered first; a draw of 0.5 gives
        // 1700 ms.
        answer.delay = std::chrono::milliseconds(200 + int(uniform(a, b, 27) * 3000));
        break;
    case Fault::duplicate:
        answer.times = 2;
        break;
    }
    return answer;
}

QString FaultSchedule::name(Fault fault)
{
    switch (fault) {
    case Fault::none: return QStringLiteral("none");
    case Fault::dropBeforeRead: return QStringLiteral("drop-before-read");
    case Fault::dropAfterRead: return QStringLiteral("drop-after-read");
    case Fault::clientError: return QStringLiteral("4xx");
    case Fault::serverError: return QStringLiteral("5xx");
    case Fault::refusal: return QStringLiteral("refusal");
    case Fault::delay: return QStringLiteral("delay");
    case Fault::trickle: return QStringLiteral("trickle");
    case Fault::outOfOrder: return QStringLiteral("out-of-order");
    case Fault::duplicate: return QStringLiteral("duplicate");
    }
    return {};
}

QString FaultSchedule::describe() const
{
    QStringList kinds;
    if (dropOnArrivalRate_ > 0)
        kinds << name(Fault::dropBeforeRead);
    for (const Fault f : faults_)
        kinds << name(f);
    // The chunk count is rounded up: 13107200 bytes are 2.5 chunks and count as 3.
    return QStringLiteral("take %1 bytes (%2 chunks), fault rate %3, faults: %4")
        .arg(takeSize_)
        .arg((takeSize_ + chunkBytes - 1) / chunkBytes)
        .arg(faultRate_, 0, 'f', 2)
        .arg(kinds.isEmpty() ? QStringLiteral("none") : kinds.join(QLatin1Char(' ')));
}
