/*
 * Finds features in photos, decides which photos to compare, and matches them in two steps:
 * descriptors first, then geometry. The descriptors and search index that `extract` builds serve
 * both the vocabulary in `selectPairs` and the matching of each pair. Once pairs are verified,
 * `pairsForIsolated` uses the results, failed pairs included, to propose further ones. Apart from
 * the seeding of OpenCV's per-thread generator, the functions share no state and pass everything
 * through arguments and results.
 */
#include "FeatureMatching.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace FeatureMatching {

ImageFeatures extract(const cv::Mat &grey, int maxFeatures)
{
    // A lower contrast threshold than OpenCV's default: plain surfaces (plaster, glaze)
    // give few features otherwise.
    auto sift = cv::SIFT::create(maxFeatures, 3, 0.02, 10, 1.6);
    std::vector<cv::KeyPoint> keypoints;
    ImageFeatures features;
    sift->detectAndCompute(grey, cv::noArray(), keypoints, features.descriptors);
    // Root SIFT: Hellinger distance matches more reliably than L2 on raw histograms.
    for (int r = 0; r < features.descriptors.rows; ++r) {
        // `row` is a header onto the descriptor matrix, so the division and the root change it in
        // place. Entries 0.25 and 0.75 become 0.5 and 0.866, whose squares sum to 1, so each
        // non-zero descriptor ends with unit length. An all-zero row is left alone, as dividing it
        // would give NaN.
        cv::Mat row = features.descriptors.row(r);
        const double sum = cv::norm(row, cv::NORM_L1);
        if (sum > 0)
            row /= sum;
        cv::sqrt(row, row);
    }
    features.points.reserve(keypoints.size());
    for (const auto &k : keypoints)
        features.points.push_back(k.pt);
    // FLANN's randomised trees draw from this thread's generator: seeded, the same photos
    // give the same matches whichever worker thread indexes them.
    cv::theRNG().state = 0x5eed;
    // The ratio test asks for two neighbours, so an index over a single feature would be of no
    // use; `ratioMatches` takes a null index as no matches.
    if (features.descriptors.rows >= 2)
        features.index = std::make_shared<cv::flann::Index>(features.descriptors, cv::flann::KDTreeIndexParams(4));
    return features;
}

namespace {

// Visual words of every image as unit tf-idf vectors.
std::vector<std::map<int, float>> wordVectors(const std::vector<ImageFeatures> &features, int words)
{
    cv::Mat sample;
    for (const auto &f : features) {
        // Takes a similar number of rows from each photo, so that richly textured ones do not
        // dominate the vocabulary: 4000 descriptors are read at every 26th row, 200 at every row.
        const int step = std::max(1, f.descriptors.rows / 150);
        for (int r = 0; r < f.descriptors.rows; r += step)
            sample.push_back(f.descriptors.row(r));
    }
    std::vector<std::map<int, float>> vectors(features.size());
    // Too few samples to form the words: the vectors stay empty, and every similarity computed
    // from them is 0.
    if (sample.rows < words * 2)
        return vectors;
    cv::Mat labels, centres;
    cv::theRNG().state = 7; // the same pairs on every run
    cv::kmeans(sample, words, labels, cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 8, 1e-3), 1,
               cv::KMEANS_PP_CENTERS, centres);
    cv::flann::Index index(centres, cv::flann::KDTreeIndexParams(2));
    std::vector<int> documentFrequency(size_t(words), 0);
    for (size_t i = 0; i < features.size(); ++i) {
        if (features[i].descriptors.empty())
            continue;
        cv::Mat nearest, distances;
        index.knnSearch(features[i].descriptors, nearest, distances, 1, cv::flann::SearchParams(16));
        for (int r = 0; r < nearest.rows; ++r)
            vectors[i][nearest.at<int>(r, 0)] += 1;
        // Each word is a key once per photo, so this counts the photos that contain it, not its
        // occurrences.
        for (const auto &[word, count] : vectors[i])
            ++documentFrequency[size_t(word)];
    }
    for (auto &v : vectors) {
        double norm = 0;
        for (auto &[word, count] : v) {
            // Rare words weigh more: among 20 photos, a word in 4 of them gets log(20/5), about
            // 1.39, while one in 19 gets only 0.001.
            count *= float(std::log(double(features.size()) / double(1 + documentFrequency[size_t(word)])) + 1e-3);
            norm += double(count) * count;
        }
        for (auto &[word, count] : v)
            count /= float(std::sqrt(std::max(norm, 1e-12)));
    }
    return vectors;
}

// The vectors have unit length, so this sum over shared words is their cosine; photos without a
// common word score 0.
double similarity(const std::map<int, float> &a, const std::map<int, float> &b)
{
    double sum = 0;
    for (const auto &[word, value] : a)
        if (const auto it = b.find(word); it != b.end())
            sum += double(value) * it->second;
    return sum;
}

// The two nearest of `queries` in `index`, kept where the nearest is clearly the nearer:
// for each query, its match or -1.
std::vector<int> ratioNearest(const cv::Mat &queries, cv::flann::Index &index)
{
    cv::Mat nearest, distances;
    // The search is approximate, and 32 bounds the leaves it visits. The index must hold at least
    // two descriptors, which a non-null index from `extract` does.
    index.knnSearch(queries, nearest, distances, 2, cv::flann::SearchParams(32));
    std::vector<int> match(size_t(queries.rows), -1);
    // FLANN's L2 distances are squared: the ratio 0.8 is 0.64 on them.
    for (int r = 0; r < queries.rows; ++r)
        if (distances.at<float>(r, 0) < 0.64f * distances.at<float>(r, 1))
            match[size_t(r)] = nearest.at<int>(r, 0);
    return match;
}

// Mutual nearest neighbours that pass the ratio test. Only what `a` chose is asked back
// of `b`: most of `b` is nobody's match.
std::vector<std::pair<int, int>> ratioMatches(const ImageFeatures &a, const ImageFeatures &b)
{
    if (!a.index || !b.index)
        return {};
    const std::vector<int> ab = ratioNearest(a.descriptors, *b.index);
    std::vector<int> chosen;
    for (const int j : ab)
        if (j >= 0)
            chosen.push_back(j);
    // Several features of `a` may choose the same one of `b`; it is asked only once.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    if (chosen.empty())
        return {};
    cv::Mat asked(int(chosen.size()), b.descriptors.cols, b.descriptors.type());
    for (size_t k = 0; k < chosen.size(); ++k)
        b.descriptors.row(chosen[k]).copyTo(asked.row(int(k)));
    const std::vector<int> back = ratioNearest(asked, *a.index);
    // Turns the answers back into indices of `b`, with -1 for features that were not asked about
    // or had no clear match.
    std::vector<int> ba(size_t(b.descriptors.rows), -1);
    for (size_t k = 0; k < chosen.size(); ++k)
        ba[size_t(chosen[k])] = back[k];
    std::vector<std::pair<int, int>> matches;
    // If features 3 and 5 of `a` both chose 7 and 7 chose 5, only (5, 7) is kept, so no feature
    // occurs in two matches.
    for (size_t i = 0; i < ab.size(); ++i)
        if (ab[i] >= 0 && ba[size_t(ab[i])] == int(i))
            matches.emplace_back(int(i), ab[i]);
    return matches;
}

} // namespace

std::vector<std::pair<int, int>> selectPairs(const std::vector<ImageFeatures> &features,
                                             const std::vector<std::optional<Eigen::Vector3d>> &viewDirections,
                                             const Settings &settings)
{
    const int n = int(features.size());
    std::set<std::pair<int, int>> pairs;
    // Stores the smaller index first, so a pair found from either side is kept once, and drops
    // indices past the end, which lets the neighbour loop run over.
    auto add = [&](int i, int j) {
        if (i != j && i >= 0 && j >= 0 && i < n && j < n)
            pairs.emplace(std::min(i, j), std::max(i, j));
    };
    // One photo without a direction turns the priors off for the whole set. The size check is
    // needed because all_of is true for an empty list.
    const bool priors = n > 0 && std::all_of(viewDirections.begin(), viewDirections.end(), [](const auto &d) { return bool(d); })
        && int(viewDirections.size()) == n;
    // Photos alone may come in any order: a small set is matched every pair.
    const bool everyPair = !priors && n <= settings.allPairsUpTo;
    const int neighbours = everyPair ? n : settings.sequentialNeighbours;
    for (int i = 0; i < n; ++i)
        for (int k = 1; k <= neighbours; ++k)
            add(i, i + k);
    if (everyPair)
        return {pairs.begin(), pairs.end()};

    if (priors) {
        const double cosLimit = std::cos(settings.priorMaxAngleDegrees * M_PI / 180.0);
        // Nearest directions first, a bounded number per image.
        for (int i = 0; i < n; ++i) {
            std::vector<std::pair<double, int>> near;
            for (int j = 0; j < n; ++j)
                if (j != i) {
                    // The dot product of unit vectors is the cosine of their angle, so the default
                    // 50 degrees means at least 0.643. Negating it makes the ascending sort put
                    // the nearest first.
                    const double c = viewDirections[size_t(i)]->dot(*viewDirections[size_t(j)]);
                    if (c >= cosLimit)
                        near.emplace_back(-c, j);
                }
            std::sort(near.begin(), near.end());
            for (size_t k = 0; k < near.size() && int(k) < settings.similarNeighbours; ++k)
                add(i, near[k].second);
        }
    } else if (n > 2) {
        // Eight words per photo within bounds: 40 photos get 320 words, and 64 or more get 512.
        const auto vectors = wordVectors(features, std::clamp(n * 8, 64, 512));
        for (int i = 0; i < n; ++i) {
            std::vector<std::pair<double, int>> alike;
            for (int j = 0; j < n; ++j)
                if (j != i)
                    alike.emplace_back(-similarity(vectors[size_t(i)], vectors[size_t(j)]), j);
            std::sort(alike.begin(), alike.end());
            for (size_t k = 0; k < alike.size() && int(k) < settings.similarNeighbours; ++k)
                add(i, alike[k].second);
        }
    }
    return {pairs.begin(), pairs.end()};
}

std::vector<std::pair<int, int>> candidates(const ImageFeatures &a, const ImageFeatures &b)
{
    return ratioMatches(a, b);
}

std::vector<std::pair<int, int>> pairsForIsolated(int photos, const std::vector<PairMatches> &matched, int minLinks, int budget)
{
    std::vector<int> links(size_t(photos), 0);
    std::set<std::pair<int, int>> tried;
    for (const PairMatches &m : matched) {
        // Pairs that failed are recorded too, so they are not proposed again, but only verified
        // ones count as links. With minLinks 2, photos 0, 1 and 2 linked to each other and (2, 3)
        // failed, photo 3 gets (0, 3) and (1, 3), or just the first with a budget of 1.
        tried.emplace(std::min(m.first, m.second), std::max(m.first, m.second));
        if (!m.matches.empty()) {
            ++links[size_t(m.first)];
            ++links[size_t(m.second)];
        }
    }
    std::vector<std::pair<int, int>> added;
    for (int i = 0; i < photos && int(added.size()) < budget; ++i) {
        if (links[size_t(i)] >= minLinks)
            continue;
        for (int j = 0; j < photos && int(added.size()) < budget; ++j)
            if (j != i && tried.emplace(std::min(i, j), std::max(i, j)).second)
                added.emplace_back(std::min(i, j), std::max(i, j));
    }
    return added;
}

PairMatches match(const ImageFeatures &a, const ImageFeatures &b, int first, int second, double pixelScale, int minInliers)
{
    return verify(a, b, first, second, ratioMatches(a, b), pixelScale, minInliers);
}

PairMatches verify(const ImageFeatures &a, const ImageFeatures &b, int first, int second,
                   const std::vector<std::pair<int, int>> &candidates, double pixelScale, int minInliers)
{
    // The photo indices are set even when no match survives, so that `pairsForIsolated` can tell
    // the pair was tried.
    PairMatches result{first, second, {}};
    if (int(candidates.size()) < minInliers)
        return result;
    std::vector<cv::Point2f> pa, pb;
    for (const auto &[i, j] : candidates) {
        pa.push_back(a.points[size_t(i)]);
        pb.push_back(b.points[size_t(j)]);
    }
    std::vector<uchar> inlier;
    // A pixelScale of 2 allows 3 pixels from the epipolar line, while 0.5 is raised to the floor
    // of 1. `inlier` runs parallel to `candidates`.
    const cv::Mat f = cv::findFundamentalMat(pa, pb, cv::FM_RANSAC, std::max(1.0, 1.5 * pixelScale), 0.999, inlier);
    if (f.empty())
        return result;
    for (size_t k = 0; k < candidates.size(); ++k)
        if (inlier[k])
            result.matches.push_back(candidates[k]);
    if (int(result.matches.size()) < minInliers)
        result.matches.clear();
    return result;
}

} // namespace FeatureMatching
