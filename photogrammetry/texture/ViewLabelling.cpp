#include "ViewLabelling.h"

#include "MinCut.h"

#include <Eigen/Dense>

#include <algorithm>
#include <map>
#include <set>

namespace {
// Every seam costs a little, so that views do not alternate where they all agree, and at
// most this much colour difference (on 0..1 per channel, as a length) counts: beyond it a
// seam is as bad as it gets, and the cost stays a metric, as expansion needs.
constexpr double kSeamBase = 0.05;
constexpr double kDisagreementCap = 0.3;
} // namespace

ViewLabelling::ViewLabelling(const std::vector<Eigen::Vector3i> &triangles, std::vector<std::vector<Candidate>> candidates,
                             double seamWeight)
    : triangles_(triangles), candidates_(std::move(candidates)), neighbours_(triangles.size()), seamWeight_(seamWeight)
{
    std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> edges; // the faces at each edge, with the corner
    for (int f = 0; f < int(triangles.size()); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = triangles[size_t(f)][k], b = triangles[size_t(f)][(k + 1) % 3];
            edges[{std::min(a, b), std::max(a, b)}].emplace_back(f, k);
        }
    for (const auto &[edge, faces] : edges)
        for (const auto &[f, k] : faces)
            for (const auto &[g, l] : faces)
                if (f != g)
                    neighbours_[size_t(f)].push_back({g, k, (k + 1) % 3});
}

int ViewLabelling::candidateOf(int face, int view) const
{
    const auto &c = candidates_[size_t(face)];
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].view == view)
            return int(i);
    return -1;
}

double ViewLabelling::seamCost(int f, int a, int g, int b) const
{
    if (a < 0 || b < 0)
        return 0;
    const Candidate &ca = candidates_[size_t(f)][size_t(a)], &cb = candidates_[size_t(g)][size_t(b)];
    if (ca.view == cb.view)
        return 0;
    // The colours both views saw at the two shared corners.
    double difference = 0;
    int shared = 0;
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
            if (triangles_[size_t(f)][k] == triangles_[size_t(g)][l]) {
                difference += double((ca.cornerColour[size_t(k)] - cb.cornerColour[size_t(l)]).norm()) / 255.0;
                ++shared;
            }
    if (shared)
        difference /= shared;
    return seamWeight_ * (kSeamBase + std::min(difference, kDisagreementCap));
}

double ViewLabelling::energy(const std::vector<int> &chosen) const
{
    double e = 0;
    for (int f = 0; f < int(chosen.size()); ++f) {
        if (chosen[size_t(f)] >= 0)
            e += candidates_[size_t(f)][size_t(chosen[size_t(f)])].cost;
        for (const Neighbour &n : neighbours_[size_t(f)])
            if (n.face > f)
                e += seamCost(f, chosen[size_t(f)], n.face, chosen[size_t(n.face)]);
    }
    return e;
}

std::vector<int> ViewLabelling::solve(int sweeps) const
{
    // Start from each face's best view alone.
    std::vector<int> chosen(candidates_.size(), -1);
    std::set<int> views;
    for (size_t f = 0; f < candidates_.size(); ++f) {
        const auto &c = candidates_[f];
        for (size_t i = 0; i < c.size(); ++i) {
            views.insert(c[i].view);
            if (chosen[f] < 0 || c[i].cost < c[size_t(chosen[f])].cost)
                chosen[f] = int(i);
        }
    }
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        bool changed = false;
        for (int view : views)
            changed = expand(view, chosen) || changed;
        if (!changed)
            break;
    }
    return chosen;
}

// One expansion: every face that `view` sees may switch to it, the rest keep theirs; the
// best such move is a minimum cut. True when some face switched.
bool ViewLabelling::expand(int view, std::vector<int> &chosen) const
{
    std::vector<int> node(candidates_.size(), -1);
    std::vector<int> faces;
    for (int f = 0; f < int(candidates_.size()); ++f)
        if (chosen[size_t(f)] >= 0 && candidateOf(f, view) >= 0) {
            node[size_t(f)] = int(faces.size());
            faces.push_back(f);
        }
    if (faces.empty())
        return false;
    // Costs of keeping (source side) and of switching (sink side).
    std::vector<double> keep(faces.size()), take(faces.size());
    for (size_t i = 0; i < faces.size(); ++i) {
        const int f = faces[i];
        keep[i] = candidates_[size_t(f)][size_t(chosen[size_t(f)])].cost;
        take[i] = candidates_[size_t(f)][size_t(candidateOf(f, view))].cost;
    }
    MinCut cut(int(faces.size()));
    for (size_t i = 0; i < faces.size(); ++i) {
        const int f = faces[i];
        const int alpha = candidateOf(f, view);
        for (const Neighbour &n : neighbours_[size_t(f)]) {
            const int g = n.face;
            if (node[size_t(g)] < 0) {
                // A neighbour that keeps its view: the seam's cost falls on this face alone.
                keep[i] += seamCost(f, chosen[size_t(f)], g, chosen[size_t(g)]);
                take[i] += seamCost(f, alpha, g, chosen[size_t(g)]);
                continue;
            }
            if (g < f)
                continue;
            const size_t j = size_t(node[size_t(g)]);
            const int beta = candidateOf(g, view);
            const double e00 = seamCost(f, chosen[size_t(f)], g, chosen[size_t(g)]);
            const double e01 = seamCost(f, chosen[size_t(f)], g, beta);
            const double e10 = seamCost(f, alpha, g, chosen[size_t(g)]);
            const double e11 = seamCost(f, alpha, g, beta);
            if (e10 - e00 > 0)
                take[i] += e10 - e00;
            else
                keep[i] += e00 - e10;
            if (e11 - e10 > 0)
                take[j] += e11 - e10;
            else
                keep[j] += e10 - e11;
            // Metric costs make this at least zero; rounding may not.
            cut.addEdge(int(i), int(j), std::max(0.0, e01 + e10 - e00 - e11));
        }
    }
    for (size_t i = 0; i < faces.size(); ++i)
        cut.addTerminal(int(i), take[i], keep[i]);
    cut.solve();
    bool changed = false;
    for (size_t i = 0; i < faces.size(); ++i) {
        const int f = faces[i];
        const int alpha = candidateOf(f, view);
        if (!cut.onSourceSide(int(i)) && chosen[size_t(f)] != alpha) {
            chosen[size_t(f)] = alpha;
            changed = true;
        }
    }
    return changed;
}
