// Comparison of orderings and top-k lists of int32 item identifiers: the
// inversion count, the Kendall tau distance, the generalised Kendall distance
// of Fagin, Kumar and Sivakumar with its ceiling, set disagreement, Jaccard
// distance and the seven-value top-k report. All are pure functions of their
// arguments; none writes to an argument.
#pragma once

#include <cstdint>
#include <vector>

#include "tfidf/array_view.hpp"

namespace tfidf {

// Pairs of positions i < j with sequence[i] > sequence[j] (signed).
std::int64_t inversion_count(ArrayView<std::int32_t> sequence);

// The same count for w, which it sorts ascending in place on the way.
std::int64_t sort_counting_inversions(std::vector<std::int32_t>& w);

// Fraction of position pairs that a and b order oppositely; a and b must hold
// the same values with the same multiplicities.
double kendall_tau_distance(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b);

// k^2 + p*k*(k-1), the generalised Kendall distance of two disjoint k-lists.
double fks_max(std::int32_t k, double penalty);

double kendall_fks(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b, double penalty,
                   bool normalise);

bool top_k_disagreement(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b);

double jaccard_distance(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b);

struct TopKComparison {
    std::int32_t k;
    bool sets_differ;
    double fks;
    double kendall_intersection;  // quiet NaN when fewer than two items are shared
    std::int32_t intersection_size;
    double jaccard;
    std::int32_t swapped;
};

TopKComparison compare_top_k(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b,
                             std::int32_t k);

}  // namespace tfidf
