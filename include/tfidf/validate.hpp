// Checks shared between subsystems.
#pragma once

#include <cstdint>
#include "tfidf/array_view.hpp"
#include "tfidf/bits.hpp"
#include "tfidf/errors.hpp"

namespace tfidf {

// True when no value is infinite or NaN (an exponent field of all ones).
// Tested on the bit patterns in blocks, so that the inner loop vectorises.
inline bool all_finite(ArrayView<double> values) {
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
    constexpr std::uint64_t kBlock = 64;
    const double* x = values.data;
    const std::uint64_t n = values.size;
    std::uint64_t i = 0;
    for (; n - i >= kBlock; i += kBlock) {
        std::uint64_t bad = 0;
        for (std::uint64_t k = 0; k < kBlock; ++k) {
            bad |= static_cast<std::uint64_t>((double_bits(x[i + k]) & kExponent) == kExponent);
        }
        if (bad) return false;
    }
    for (; i < n; ++i) {
        if ((double_bits(x[i]) & kExponent) == kExponent) return false;
    }
    return true;
}

// The refusal of a score list that holds an infinity or a NaN, for passes
// that test finiteness on their way.
[[noreturn]] inline void refuse_non_finite() { throw InvalidArgument("scores must all be finite"); }

// The finiteness test of every score list; zeros of either sign and
// subnormals pass, and so does an empty list.
inline void validate_finite(ArrayView<double> scores) {
    if (!all_finite(scores)) refuse_non_finite();
}

}  // namespace tfidf
