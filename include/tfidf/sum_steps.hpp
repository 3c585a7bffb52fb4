// The steps of the summation policies, each written once for every lane
// width (tfidf/lanes.hpp): V is a double, or two or four doubles side by side,
// each lane holding the running sum of a different sum. The accumulators of
// tfidf/reduction.hpp and tfidf/error_free_sum.hpp, the sparse kernels, the
// index's row norms and both traversals all take these steps, so every width
// performs the same binary64 operations in the same order.
#pragma once

#include <limits>

#include "tfidf/lanes.hpp"

namespace tfidf {

// Naive: sum + x.
template <class V>
TFIDF_INLINE V naive_step(const V& sum, const V& x) {
    return lanes::add(sum, x);
}

// Neumaier's step: the new sum and the correction of whichever of the old sum
// and the term is larger in magnitude, added to the separate compensation.
// Both corrections are computed and one is selected by a lane mask.
template <class V>
TFIDF_INLINE void neumaier_step(V& sum, V& compensation, const V& x) {
    using namespace lanes;
    const V t = add(sum, x);
    const V sum_larger = add(sub(sum, t), x);
    const V term_larger = add(sub(x, t), sum);
    // false when either magnitude is NaN
    const auto sum_wins = ge(magnitude(sum), magnitude(x));
    compensation = add(compensation, select(sum_wins, sum_larger, term_larger));
    sum = t;
}

// Neumaier's result: the compensation added once, at the end.
template <class V>
TFIDF_INLINE V neumaier_result(const V& sum, const V& compensation) {
    return lanes::add(compensation, sum);
}

// Knuth's TwoSum: the rounding error of s = fl(a + b), exact when nothing
// overflows.
template <class V>
TFIDF_INLINE V two_sum_error(const V& a, const V& b, const V& s) {
    using namespace lanes;
    const V b_part = sub(s, a);
    return add(sub(a, sub(s, b_part)), sub(b, b_part));
}

// Far below overflow, so that no TwoSum of an error-free pair and no partial
// sum of ExactAccumulator over the same terms can overflow while the pair is
// exact.
constexpr double kErrorFreeLimit = 0x1p900;

// The error-free pair's step (see ErrorFreeSum): the rounded sum, and its
// rounding error added to `error` by a second TwoSum that must itself be
// exact. A step that cannot be kept exact makes `error` NaN for good.
template <class V>
TFIDF_INLINE void error_free_step(V& sum, V& error, const V& x) {
    using namespace lanes;
    const V s = add(sum, x);
    const V rounding = two_sum_error(sum, x, s);
    const V e = add(error, rounding);
    const V residue = two_sum_error(error, rounding, e);
    const V limit = splat<V>(kErrorFreeLimit);
    const auto kept = both(eq(residue, splat<V>(0.0)),
                           both(le(magnitude(x), limit), le(magnitude(s), limit)));
    sum = s;
    error = select(kept, e, splat<V>(std::numeric_limits<double>::quiet_NaN()));
}

// The same step without the check, for runs of terms already known to keep
// every step exact: then the check would pass at each step and both members
// take the bits that error_free_step gives them.
template <class V>
TFIDF_INLINE void error_free_step_unchecked(V& sum, V& error, const V& x) {
    using namespace lanes;
    const V s = add(sum, x);
    error = add(error, two_sum_error(sum, x, s));
    sum = s;
}

// The pair's value, rounded once.
template <class V>
TFIDF_INLINE V error_free_result(const V& sum, const V& error) {
    return lanes::add(sum, error);
}

}  // namespace tfidf
