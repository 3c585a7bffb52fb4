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
#include <limits>

namespace tfidf {

struct ErrorFreeSum {
    // Far below overflow, so that no TwoSum here and no partial sum of
    // ExactAccumulator over the same terms can overflow while the pair is exact.
    static constexpr double kLimit = 0x1p900;

    double sum = 0.0;
    double error = 0.0;

    void add(double x) {
        const double s = sum + x;
        const double x_part = s - sum;
        const double rounding = (sum - (s - x_part)) + (x - x_part);
        const double e = error + rounding;
        const double r_part = e - error;
        const double residue = (error - (e - r_part)) + (rounding - r_part);
        const bool kept = residue == 0.0 && std::fabs(x) <= kLimit && std::fabs(s) <= kLimit;
        sum = s;
        error = kept ? e : std::numeric_limits<double>::quiet_NaN();
    }

    bool exact() const { return !std::isnan(error); }
    bool holds_zero() const { return sum == 0.0 && error == 0.0; }
    double result() const { return sum + error; }
};

}  // namespace tfidf
