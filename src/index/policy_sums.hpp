// Short policy sums with the bits of the accumulators, at less cost.
//
// The index takes one small sum per document (a row norm, a dot product)
// millions of times. These helpers give each accumulator's exact bits with
// cheaper steps where that is provably the same:
// - Neumaier's step computes both candidate corrections and selects one by a
//   bit mask, so that its data-dependent comparison costs no mispredicted
//   branch;
// - fewer than one pairwise block of terms never completes a block, so the
//   pairwise sum is block_sum + (+0.0) with block_sum the left-to-right sum
//   from +0.0, which is never -0.0: the naive sum has the same bits;
// - the exact sum runs as an error-free pair (ErrorFreeSum) and only where
//   the pair cannot stay exact is it taken again by ExactAccumulator from the
//   same terms.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "tfidf/bits.hpp"
#include "tfidf/error_free_sum.hpp"
#include "tfidf/reduction.hpp"

namespace tfidf {

// a when c holds, else b, without a branch
inline double select_bits(bool c, double a, double b) {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(c);
    return double_from_bits((double_bits(a) & mask) | (double_bits(b) & ~mask));
}

// NeumaierAccumulator::add, step for step, with the branch replaced by a
// select of the correction it would have computed.
inline void neumaier_add(NeumaierAccumulator& acc, double x) {
    const double t = acc.sum + x;
    const double sum_larger = (acc.sum - t) + x;
    const double term_larger = (x - t) + acc.sum;
    // false when either is NaN, as in the accumulator
    const bool sum_wins = std::fabs(acc.sum) >= std::fabs(x);
    acc.compensation = acc.compensation + select_bits(sum_wins, sum_larger, term_larger);
    acc.sum = t;
}

// The policy sum of term(0), ..., term(n-1), fed in that order: the bits of a
// fresh Acc fed the same terms. term(k) must give the same value each time it
// is called, since the exact policy may read the terms twice.
template <class Acc, class Term>
double policy_sum_of(std::uint64_t n, Term&& term) {
    if constexpr (std::is_same_v<Acc, NaiveAccumulator>) {
        double s = 0.0;
        for (std::uint64_t k = 0; k < n; ++k) s = s + term(k);
        return s;
    } else if constexpr (std::is_same_v<Acc, NeumaierAccumulator>) {
        NeumaierAccumulator acc;
        for (std::uint64_t k = 0; k < n; ++k) neumaier_add(acc, term(k));
        return acc.result();
    } else if constexpr (std::is_same_v<Acc, PairwiseAccumulator>) {
        if (n < PairwiseAccumulator::kBlock) return policy_sum_of<NaiveAccumulator>(n, term);
        PairwiseAccumulator acc;
        for (std::uint64_t k = 0; k < n; ++k) acc.add(term(k));
        return acc.result();
    } else {
        static_assert(std::is_same_v<Acc, ExactAccumulator>);
        ErrorFreeSum pair;
        for (std::uint64_t k = 0; k < n; ++k) pair.add(term(k));
        if (pair.exact()) return pair.result();
        ExactAccumulator acc;
        for (std::uint64_t k = 0; k < n; ++k) acc.add(term(k));
        return acc.result();
    }
}

}  // namespace tfidf
