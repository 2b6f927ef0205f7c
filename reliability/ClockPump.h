#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

class ManualScheduler;

// Lets real loopback sockets move while the manual clock stands, and moves the clock
// when nothing moves (in steps that grow while all stays quiet, back to one second as
// soon as something happens). Returns the clock time that passed, when `done` holds or
// after `limit` (or three minutes of real time, for peers that never stop sending).
std::chrono::milliseconds pumpUntil(ManualScheduler &clock, const std::function<bool(std::chrono::milliseconds elapsed)> &done,
                                    const std::function<qint64()> &activity, std::chrono::milliseconds limit);

// The process's peak resident memory (VmHWM), and a reset of it, to measure one case.
qint64 peakResidentBytes();
void resetPeakResident();
