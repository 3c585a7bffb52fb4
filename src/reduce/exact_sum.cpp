#include "reduce/exact_sum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "tfidf/bits.hpp"
#include "tfidf/error_free_sum.hpp"
#include "tfidf/reduction.hpp"

// The binned loop is short enough that its own bookkeeping matters.
#if defined(__GNUC__)
#define TFIDF_UNROLL_4 _Pragma("GCC unroll 4")
#else
#define TFIDF_UNROLL_4
#endif

namespace tfidf {
namespace {

// A binary64 value is mantissa * 2^(position - 1074): position = max(E, 1) - 1
// for the biased exponent field E, and the mantissa carries the hidden bit
// when E is not zero.
constexpr unsigned kNonFinite = 0x7ff;
constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;

unsigned exponent_field(std::uint64_t bits) { return static_cast<unsigned>(bits >> 52) & kNonFinite; }
unsigned position_of(unsigned e) { return e == 0 ? 0 : e - 1; }

// The signed mantissa of a finite value.
std::int64_t signed_mantissa(std::uint64_t bits, unsigned e) {
    const auto mantissa =
        static_cast<std::int64_t>((bits & kFraction) | (std::uint64_t{e != 0} << 52));
    const std::int64_t sign = static_cast<std::int64_t>(bits) >> 63;  // 0 or -1
    return (mantissa ^ sign) - sign;
}

// The partials algorithm is the correctly rounded sum only while none of its
// intermediate sums overflows. With n terms below 2^(E_max - 1022) in
// magnitude, every one of them stays below n * 2^(E_max - 1022) < 2^1020.
bool far_from_overflow(unsigned largest_exponent, std::uint64_t n) {
    return largest_exponent + bit_length(n) < 2042;
}

// Sum of many binary64 values as one signed fixed-point number: digit i
// weighs 2^(32 i - 1074). Positions reach 2045 + 63 bits of a 64-bit addend,
// plus room for carries.
class FixedPointSum {
public:
    static constexpr unsigned kDigits = 68;

    // Adds v * 2^(position - 1074) exactly, for |v| < 2^63.
    void add_scaled(std::int64_t v, unsigned position) {
        const unsigned c = position / 32, shift = position % 32;
        const std::uint64_t low = static_cast<std::uint64_t>(v) & kDigitMask;  // v = high*2^32 + low
        const std::int64_t high = v >> 32;  // arithmetic shift: floor division
        const std::uint64_t low_shifted = low << shift;  // < 2^63
        const std::int64_t high_shifted = high * (std::int64_t{1} << shift);  // |.| < 2^62
        digit_[c] += static_cast<std::int64_t>(low_shifted & kDigitMask);
        digit_[c + 1] +=
            static_cast<std::int64_t>(low_shifted >> 32) +
            static_cast<std::int64_t>(static_cast<std::uint64_t>(high_shifted) & kDigitMask);
        digit_[c + 2] += high_shifted >> 32;
    }

    // Carries digits [low, top) into [0, 2^32) and the rest into digit top.
    void normalise(unsigned low = 0, unsigned top = kDigits - 1) {
        for (unsigned i = low; i < top; ++i) {
            const std::int64_t carry = digit_[i] >> 32;
            digit_[i] -= carry * (std::int64_t{1} << 32);
            digit_[i + 1] += carry;
        }
    }

    // The value rounded once to nearest-even, for a value whose nonzero
    // digits all lie in [low, top] and whose magnitude is below 2^1020. Every
    // digit is an exactly representable binary64 value; the partials
    // algorithm sums them correctly rounded, and with magnitudes instead of
    // two's complement digits none of its partial sums exceeds the total.
    double rounded(unsigned low = 0, unsigned top = kDigits - 1) {
        normalise(low, top);
        const bool negative = digit_[top] < 0;
        if (negative) {
            for (unsigned i = low; i <= top; ++i) digit_[i] = -digit_[i];
            normalise(low, top);
        }
        ExactAccumulator acc;
        for (unsigned i = low; i <= top; ++i) {
            if (digit_[i] == 0) continue;
            const double magnitude = static_cast<double>(digit_[i]) * kDigitWeight[i];
            acc.add(negative ? -magnitude : magnitude);
        }
        return acc.result();
    }

private:
    static constexpr std::uint64_t kDigitMask = 0xffffffffULL;

    // 2^(32 i - 1074), or +inf where that exceeds the binary64 range (such
    // digits are zero whenever rounded() is called).
    static inline const std::array<double, kDigits> kDigitWeight = [] {
        std::array<double, kDigits> weights{};
        for (unsigned i = 0; i < kDigits; ++i)
            weights[i] = std::ldexp(1.0, static_cast<int>(32 * i) - 1074);
        return weights;
    }();

    std::int64_t digit_[kDigits] = {};
};

// Short arrays: two passes over data that sits in cache. The first finds the
// exponent range and refuses non-finite terms; the second adds every term's
// mantissa straight into the digits that the range covers.
constexpr std::uint64_t kDirectMaximum = 2048;

double direct_sum(ArrayView<double> terms) {
    const double* x = terms.data;
    const std::uint64_t n = terms.size;
    unsigned lowest = kNonFinite, highest = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned e = exponent_field(double_bits(x[i]));
        lowest = std::min(lowest, e);
        highest = std::max(highest, e);
    }
    if (highest == kNonFinite || !far_from_overflow(highest, n))
        return policy_sum(ReductionPolicy::exact, terms);
    FixedPointSum total;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t bits = double_bits(x[i]);
        const unsigned e = exponent_field(bits);
        total.add_scaled(signed_mantissa(bits, e), position_of(e));
    }
    // Mantissas below 2^53 and at most 2^11 of them: the total lies below bit
    // position(highest) + 64, so digit `top` is the last one it reaches and
    // can carry the sign.
    const unsigned top = (position_of(highest) + 53 + 11) / 32 + 1;
    return total.rounded(position_of(lowest) / 32, top);
}

// Long arrays: over a window of terms, the mantissas of one sign and exponent
// are first summed in an unsigned 64-bit bin (1024 mantissas below 2^53
// cannot overflow it); each window's touched bins are then added into the
// digits. The loop adds every mantissa with its hidden bit, which is wrong
// only for zeros and subnormals (exponent field 0): a window holding any is
// corrected afterwards.
constexpr std::uint64_t kWindow = 1024;
constexpr unsigned kExponents = 2048;
constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;

double binned_sum(ArrayView<double> terms) {
    const double* x = terms.data;
    const std::uint64_t n = terms.size;
    std::uint64_t bins[2 * kExponents] = {};  // indexed by sign and exponent field
    FixedPointSum total;
    unsigned largest_exponent = 0;
    for (std::uint64_t start = 0; start < n; start += kWindow) {
        const std::uint64_t stop = std::min(n, start + kWindow);
        unsigned lowest = kNonFinite, highest = 0;
        TFIDF_UNROLL_4
        for (std::uint64_t i = start; i < stop; ++i) {
            const std::uint64_t bits = double_bits(x[i]);
            const unsigned e = exponent_field(bits);
            bins[bits >> 52] += (bits & kFraction) | kHidden;
            lowest = std::min(lowest, e);
            highest = std::max(highest, e);
        }
        // Infinities and NaN follow the partials algorithm's own IEEE path.
        if (highest == kNonFinite) return policy_sum(ReductionPolicy::exact, terms);
        if (lowest == 0) {
            for (std::uint64_t i = start; i < stop; ++i) {
                const std::uint64_t bits = double_bits(x[i]);
                if (exponent_field(bits) == 0) bins[bits >> 52] -= kHidden;
            }
        }
        for (unsigned e = lowest; e <= highest; ++e) {
            const auto sum = static_cast<std::int64_t>(bins[e]) -
                             static_cast<std::int64_t>(bins[kExponents + e]);
            bins[e] = bins[kExponents + e] = 0;
            if (sum != 0) total.add_scaled(sum, position_of(e));
        }
        total.normalise();
        largest_exponent = std::max(largest_exponent, highest);
    }
    if (!far_from_overflow(largest_exponent, n)) return policy_sum(ReductionPolicy::exact, terms);
    return total.rounded();
}

// A few terms: an error-free pair of doubles holds their exact sum in a
// handful of operations per term, unless some step cannot stay exact.
constexpr std::uint64_t kPairMaximum = 64;

}  // namespace

double exact_array_sum(ArrayView<double> terms) {
    // One term or none: nothing to add up.
    if (terms.size < 2) return policy_sum(ReductionPolicy::exact, terms);
    if (terms.size <= kPairMaximum) {
        ErrorFreeSum pair;
        for (const double x : terms) pair.add(x);
        if (pair.exact()) return pair.result();
    }
    return terms.size <= kDirectMaximum ? direct_sum(terms) : binned_sum(terms);
}

}  // namespace tfidf
