#pragma once

#include <Eigen/Core>

#include <array>
#include <vector>

// Which view colours each face of a surface: a labelling of the faces that trades how
// well each view sees a face against how visible the seams between views are. A seam
// costs more the more its two views disagree on the colour along it, so seams settle
// where neighbouring views agree. Minimised by alpha-expansion (a graph cut per view).
class ViewLabelling {
public:
    struct Candidate {
        int view = -1;
        double cost = 0; // 0 for the best view of the face, up to 1 for a poor one
        std::array<Eigen::Vector3f, 3> cornerColour; // what the view saw at the face's corners (0..255)
    };

    // `seamWeight`: what a seam along one edge costs against the data costs.
    ViewLabelling(const std::vector<Eigen::Vector3i> &triangles, std::vector<std::vector<Candidate>> candidates,
                  double seamWeight = 1.0);

    // The candidate index chosen per face (-1 where none sees it).
    std::vector<int> solve(int sweeps = 2) const;

    // What a seam costs where the faces `f` (with candidate `a`) and `g` (with `b`) meet.
    double seamCost(int f, int a, int g, int b) const;
    double energy(const std::vector<int> &chosen) const;

    const std::vector<std::vector<Candidate>> &candidates() const { return candidates_; }
    // The faces sharing an edge with `f`, with the edge's corner indices in `f`.
    struct Neighbour {
        int face;
        int cornerA, cornerB; // in f
    };
    const std::vector<Neighbour> &neighbours(int f) const { return neighbours_[size_t(f)]; }

private:
    bool expand(int view, std::vector<int> &chosen) const;
    int candidateOf(int face, int view) const;

    const std::vector<Eigen::Vector3i> &triangles_;
    std::vector<std::vector<Candidate>> candidates_;
    std::vector<std::vector<Neighbour>> neighbours_;
    double seamWeight_;
};
