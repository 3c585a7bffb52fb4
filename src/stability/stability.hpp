// Score-gap stability measures over a score list meant to be in descending
// order: the sort that produces such a list, the margins at and inside the
// top k, and the tie structures under an absolute, inclusive tolerance tau
// (two scores tie when the higher minus the lower is at most tau).
//
// The order of the list is never checked: on other input every measure runs
// the same steps and returns what they yield. Each operation checks its
// arguments in a fixed order and reports only the first fault.
#pragma once

#include <cstdint>
#include <vector>

#include "tfidf/array_view.hpp"

namespace tfidf {

// The scores in descending order; values that compare equal (+0.0 and -0.0
// among them) keep their input order.
std::vector<double> sorted_scores_desc(ArrayView<double> scores);

// (value, defined, k_effective); value is the default quiet NaN when
// defined is false, and k_effective = min(k, n).
struct Margin {
    double value;
    bool defined;
    std::int32_t k_effective;
};

Margin boundary_margin(ArrayView<double> sorted_scores, std::int32_t k);
Margin min_adjacent_margin_top(ArrayView<double> sorted_scores, std::int32_t k);

// Half-open range [lo, hi) of the positions tied with position j.
struct RankInterval {
    std::int32_t lo;
    std::int32_t hi;
};

RankInterval tie_ball_interval(ArrayView<double> sorted_scores, std::int32_t j, double tau);

// Chains and cliques, flattened as lo0, hi0, lo1, hi1, ... in order of
// discovery.
std::vector<std::int32_t> tie_chains(ArrayView<double> sorted_scores, double tau);
std::vector<std::int32_t> tie_cliques(ArrayView<double> sorted_scores, double tau);

// Longest chain over largest clique; NaN for an empty list.
double chain_inflation_ratio(ArrayView<double> sorted_scores, double tau);

}  // namespace tfidf
