#pragma once

#include <QtGlobal>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace Parallel {

// Threads to share work over: ELOMIR_WORKERS where it is set (a benchmark giving the engine
// and its reference one count), else every core this process may run on, at most four.
inline int workers()
{
    bool set = false;
    const int given = qEnvironmentVariableIntValue("ELOMIR_WORKERS", &set);
    if (set && given > 0)
        return std::min(given, 64);
    cpu_set_t allowed;
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                           : int(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, 4);
}

// Runs `task(w)` for every w in [0, threads), the calling thread taking w = 0.
template <typename Task>
void onThreads(int threads, const Task &task)
{
    std::vector<std::thread> others;
    for (int w = 1; w < threads; ++w)
        others.emplace_back([&task, w] { task(w); });
    task(0);
    for (auto &t : others)
        t.join();
}

} // namespace Parallel

// Runs `work(begin, end)` over [0, count) in one even slice per thread.
template <typename Work>
void parallelFor(int count, Work work, int minimum = 64)
{
    const int workers = count < minimum ? 1 : Parallel::workers();
    const int chunk = std::max(1, (count + workers - 1) / workers);
    Parallel::onThreads(workers, [&](int w) {
        const int begin = w * chunk, end = std::min(count, begin + chunk);
        if (begin < end)
            work(begin, end);
    });
}

// Runs `work(i)` for every i in [0, count), items handed out one at a time (their costs
// differ); no new item starts once `cancelled` says so.
inline void parallelEach(int count, const std::function<void(int)> &work, const std::function<bool()> &cancelled)
{
    std::atomic<int> next{0};
    Parallel::onThreads(std::min(Parallel::workers(), std::max(count, 1)), [&](int) {
        for (int i = next++; i < count && !cancelled(); i = next++)
            work(i);
    });
}
