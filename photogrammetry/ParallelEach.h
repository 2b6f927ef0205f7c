#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// Runs `work(i)` for every i in [0, count) on every core, items handed out one at a time
// (their costs differ); no new item starts once `cancelled` says so.
inline void parallelEach(int count, const std::function<void(int)> &work, const std::function<bool()> &cancelled)
{
    const int workers = std::clamp(int(std::thread::hardware_concurrency()), 1, 4);
    std::atomic<int> next{0};
    auto run = [&] {
        for (int i = next++; i < count && !cancelled(); i = next++)
            work(i);
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < std::min(workers, count); ++w)
        threads.emplace_back(run);
    run();
    for (auto &t : threads)
        t.join();
}
