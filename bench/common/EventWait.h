#pragma once

#include <functional>

// Runs the event loop until `done` holds or `timeoutMs` passes (never, when negative),
// looking again at least every `pollMs`. The thread sleeps between events: the timed
// overload of processEvents never waits, and a loop around it spends a core the engine
// should have. Apart from the rest of the benchmarks' support, so that a benchmark
// measuring its own memory does not load the engine's libraries with it.
bool waitUntil(const std::function<bool()> &done, int pollMs = 100, int timeoutMs = -1);
