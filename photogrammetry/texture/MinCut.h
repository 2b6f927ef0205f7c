#pragma once

#include <cstddef>
#include <vector>

// A minimum s-t cut by Dinic's maximum flow: what a binary labelling by graph cut needs.
class MinCut {
public:
    explicit MinCut(int nodes);
    // Costs of putting `node` on the sink side and on the source side.
    void addTerminal(int node, double sinkSideCost, double sourceSideCost);
    // Cost paid when `from` is on the source side and `to` on the sink side.
    void addEdge(int from, int to, double capacity);
    double solve();
    bool onSourceSide(int node) const { return level_[std::size_t(node)] >= 0; }

private:
    struct Arc {
        int to;
        double capacity;
    };
    void arc(int from, int to, double capacity, double reverse);
    bool buildLevels();
    double push(int node, double limit);

    int source_, sink_;
    std::vector<Arc> arcs_;
    std::vector<std::vector<int>> out_;
    std::vector<int> level_;
    std::vector<std::size_t> next_;
};
