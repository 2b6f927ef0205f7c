/*
 * Splits an index range into contiguous slices, one thread each, and returns after all are joined;
 * small ranges run whole on the caller.
 */
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

// Runs `work(begin, end)` over [0, count) on every core (at most four).
template <typename Work>
void parallelFor(int count, Work work, int minimum = 64)
{
    // hardware_concurrency may return 0, which becomes one worker.
    const int workers = int(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    if (workers == 1 || count < minimum) {
        work(0, count);
        return;
    }
    std::vector<std::thread> threads;
    // Rounded up so no tail is lost: 70 items over 4 workers give 18, 18, 18 and 16.
    const int chunk = (count + workers - 1) / workers;
    for (int w = 0; w < workers; ++w) {
        const int begin = w * chunk, end = std::min(count, begin + chunk);
        if (begin < end)
            threads.emplace_back([&work, begin, end] { work(begin, end); });
    }
    for (auto &t : threads)
        t.join();
}
