// Short policy sums with the bits of the accumulators, at less cost.
//
// The index takes one small sum per document (a row norm, a dot product)
// millions of times. These give each accumulator's exact bits with cheaper
// steps where that is provably the same: the naive sum stands in for the
// pairwise one where sums_as_naive allows, and the exact sum runs as an
// error-free pair (ErrorFreeSum), taken again by ExactAccumulator from the
// same terms only where the pair cannot stay exact.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tfidf/error_free_sum.hpp"
#include "tfidf/reduction.hpp"

namespace tfidf {

// The policy sum of term(0), ..., term(n-1), fed in that order: the bits of a
// fresh Acc fed the same terms. term(k) must give the same value each time it
// is called, since the exact policy may read the terms twice.
template <class Acc, class Term>
double policy_sum_of(std::uint64_t n, Term&& term) {
    if constexpr (std::is_same_v<Acc, ExactAccumulator>) {
        ErrorFreeSum pair;
        for (std::uint64_t k = 0; k < n; ++k) pair.add(term(k));
        if (pair.exact()) return pair.result();
        ExactAccumulator acc;
        for (std::uint64_t k = 0; k < n; ++k) acc.add(term(k));
        return acc.result();
    } else {
        return with_accumulator_for<Acc>(n, [&](auto tag) {
            typename decltype(tag)::type acc;
            for (std::uint64_t k = 0; k < n; ++k) acc.add(term(k));
            return acc.result();
        });
    }
}

}  // namespace tfidf
