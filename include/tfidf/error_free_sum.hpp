// The exact sum of a run of terms as an unevaluated pair `sum` + `error` of
// two doubles, kept exact by error-free transformations.
//
// Each step is Knuth's TwoSum, which is exact when nothing overflows: the new
// `sum` is the rounded sum and its rounding error is added to `error`, itself
// checked by a second TwoSum. While every step stays exact, sum + error equals
// the real sum of the terms, and `result` rounds it once: the exact sum
// correctly rounded to nearest, ties to even, which is what ExactAccumulator
// returns for finite terms whose sums do not overflow (+0.0 when the sum is
// zero: neither member is ever -0.0, because both start at +0.0). A step that
// cannot be kept exact (a NaN, infinite or very large term or sum, or an error
// that no longer fits one double) makes `error` NaN for good, and the caller
// computes that sum with ExactAccumulator instead.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "tfidf/sum_steps.hpp"

namespace tfidf {

// Whether, for every document fed at most `max_terms` products, unchecked
// pairs stay exact: no product is NaN, infinite or above 2^800 (`wild`), and
// the products' exponents span little enough. Every nonzero product x is a
// multiple of 2^L with L = ilogb(smallest) - 52, hence so is every sum, rounding
// and error, and a multiple of 2^L below 2^(L + 53) in magnitude is a double:
// each error + rounding is then exact. After k <= Q steps |error + rounding|
// is at most u * sum of |s_j| <= u * Q^2 * M * (1 + Q * u), u = 2^-53,
// M < 2^(ilogb(largest) + 1); that stays below 2^(L + 53) when
// 2 * ceil(log2 Q) + ilogb(largest) - ilogb(smallest) <= 52. Sums stay far
// below the 2^900 bound (Q < 2^31), so every step of add would keep the pair.
inline bool exact_pairs_suffice(double largest, double smallest_nonzero, bool wild,
                                std::uint64_t max_terms) {
    if (wild) return false;
    if (!(smallest_nonzero <= largest)) return true;  // no nonzero product
    int q_bits = 0;
    while ((std::uint64_t{1} << q_bits) < max_terms) ++q_bits;
    return 2 * q_bits + std::ilogb(largest) - std::ilogb(smallest_nonzero) <= 52;
}

struct ErrorFreeSum {
    static constexpr double kLimit = kErrorFreeLimit;

    double sum = 0.0;
    double error = 0.0;

    void add(double x) { error_free_step(sum, error, x); }

    // The same steps without the check, for runs of terms already known to
    // keep every step exact (see exact_pairs_suffice).
    void add_unchecked(double x) { error_free_step_unchecked(sum, error, x); }

    bool exact() const { return !std::isnan(error); }
    bool holds_zero() const { return sum == 0.0 && error == 0.0; }
    double result() const { return error_free_result(sum, error); }
};

}  // namespace tfidf
