/*
 * Computes the flow on a residual network of paired arcs. Each round of solve() layers the nodes
 * by breadth-first search from the source, then sends depth-first paths down those layers until
 * none is left. Arcs must be added before solve(), which uses up their capacities, and
 * onSourceSide() reads the levels its last search leaves.
 */
#include "MinCut.h"

#include <algorithm>
#include <limits>
#include <queue>

namespace {
// Capacities up to this count as zero, so rounding residue cannot keep a saturated arc open.
constexpr double kEpsilon = 1e-12;
}

MinCut::MinCut(int nodes) : source_(nodes), sink_(nodes + 1), out_(size_t(nodes) + 2), level_(size_t(nodes) + 2, -1) {}

void MinCut::arc(int from, int to, double capacity, double reverse)
{
    // The two arcs take neighbouring indices, even then odd, so `a ^ 1` finds the partner: 6 and
    // 7.
    out_[size_t(from)].push_back(int(arcs_.size()));
    arcs_.push_back({to, capacity});
    out_[size_t(to)].push_back(int(arcs_.size()));
    arcs_.push_back({from, reverse});
}

void MinCut::addTerminal(int node, double sinkSideCost, double sourceSideCost)
{
    // Only the difference matters to the cut.
    const double common = std::min(sinkSideCost, sourceSideCost);
    // Costs 5 and 2 give one arc of 3 from the source; the shared 2 is not in solve()'s result.
    if (sinkSideCost - common > kEpsilon)
        arc(source_, node, sinkSideCost - common, 0);
    if (sourceSideCost - common > kEpsilon)
        arc(node, sink_, sourceSideCost - common, 0);
}

void MinCut::addEdge(int from, int to, double capacity)
{
    if (capacity > kEpsilon)
        arc(from, to, capacity, 0);
}

bool MinCut::buildLevels()
{
    std::fill(level_.begin(), level_.end(), -1);
    std::queue<int> queue;
    level_[size_t(source_)] = 0;
    queue.push(source_);
    while (!queue.empty()) {
        const int n = queue.front();
        queue.pop();
        for (int a : out_[size_t(n)])
            if (arcs_[size_t(a)].capacity > kEpsilon && level_[size_t(arcs_[size_t(a)].to)] < 0) {
                level_[size_t(arcs_[size_t(a)].to)] = level_[size_t(n)] + 1;
                queue.push(arcs_[size_t(a)].to);
            }
    }
    return level_[size_t(sink_)] >= 0;
}

double MinCut::push(int node, double limit)
{
    if (node == sink_)
        return limit;
    // A reference, so arcs found dead stay skipped until solve() resets `next_` for new levels.
    for (size_t &i = next_[size_t(node)]; i < out_[size_t(node)].size(); ++i) {
        const int a = out_[size_t(node)][i];
        Arc &forward = arcs_[size_t(a)];
        if (forward.capacity <= kEpsilon || level_[size_t(forward.to)] != level_[size_t(node)] + 1)
            continue;
        const double pushed = push(forward.to, std::min(limit, forward.capacity));
        if (pushed > kEpsilon) {
            forward.capacity -= pushed;
            // Lets a later path take this flow back.
            arcs_[size_t(a ^ 1)].capacity += pushed;
            return pushed;
        }
    }
    return 0;
}

double MinCut::solve()
{
    double flow = 0;
    while (buildLevels()) {
        next_.assign(out_.size(), 0);
        // push() returns exactly 0 when blocked, which ends the loop.
        while (const double pushed = push(source_, std::numeric_limits<double>::infinity()))
            flow += pushed;
    }
    // The last search's levels mark what the source still reaches: its side of the cut.
    return flow;
}
