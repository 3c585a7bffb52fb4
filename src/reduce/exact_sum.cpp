#include "reduce/exact_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tfidf/reduction.hpp"

namespace tfidf {
namespace {

// Below this length the partials algorithm is cheaper than setting up the
// fixed-point accumulator.
constexpr std::uint64_t kFixedPointMinimum = 256;

// A binary64 value is mantissa * 2^(position - 1074), position = max(E, 1) - 1
// for the biased exponent field E; mantissas of one exponent are first summed
// in a 64-bit bin. 1024 mantissas below 2^53 cannot overflow a bin.
constexpr std::uint64_t kWindow = 1024;
constexpr unsigned kExponents = 2048;
constexpr unsigned kNonFinite = 0x7ff;

// Sum of many binary64 values as one signed fixed-point number: digit i
// weighs 2^(32 i - 1074). After `normalise` every digit but the last lies in
// [0, 2^32) and the last carries the sign.
class FixedPointSum {
public:
    // Adds v * 2^(position - 1074) exactly, for |v| < 2^63.
    void add_scaled(std::int64_t v, unsigned position) {
        const unsigned c = position / 32, shift = position % 32;
        const std::uint64_t low = static_cast<std::uint64_t>(v) & kDigitMask;  // v = high*2^32 + low
        const std::int64_t high = v >> 32;  // arithmetic shift: floor division
        const std::uint64_t low_shifted = low << shift;  // < 2^63
        const std::int64_t high_shifted = high * (std::int64_t{1} << shift);  // |.| < 2^62
        digit_[c] += static_cast<std::int64_t>(low_shifted & kDigitMask);
        digit_[c + 1] += static_cast<std::int64_t>(low_shifted >> 32) +
                         static_cast<std::int64_t>(static_cast<std::uint64_t>(high_shifted) & kDigitMask);
        digit_[c + 2] += high_shifted >> 32;
    }

    void normalise() {
        for (unsigned i = 0; i + 1 < kDigits; ++i) {
            const std::int64_t carry = digit_[i] >> 32;
            digit_[i] -= carry * (std::int64_t{1} << 32);
            digit_[i + 1] += carry;
        }
    }

    // The value rounded once to nearest-even. Every digit is an exactly
    // representable binary64 value; the partials algorithm sums them
    // correctly rounded, and with magnitudes instead of two's complement
    // digits none of its partial sums exceeds the total.
    double rounded() {
        normalise();
        const bool negative = digit_[kDigits - 1] < 0;
        if (negative) {
            for (auto& d : digit_) d = -d;
            normalise();
        }
        ExactAccumulator acc;
        for (unsigned i = 0; i < kDigits; ++i) {
            if (digit_[i] == 0) continue;
            const double magnitude =
                std::ldexp(static_cast<double>(digit_[i]), static_cast<int>(32 * i) - 1074);
            acc.add(negative ? -magnitude : magnitude);
        }
        return acc.result();
    }

private:
    static constexpr std::uint64_t kDigitMask = 0xffffffffULL;
    // Positions reach 2045 + 63 bits of a bin, plus room for carries.
    static constexpr unsigned kDigits = 68;
    std::int64_t digit_[kDigits] = {};
};

unsigned bit_length(std::uint64_t n) {
    unsigned bits = 0;
    for (; n != 0; n >>= 1) ++bits;
    return bits;
}

}  // namespace

double exact_array_sum(ArrayView<double> terms) {
    const std::uint64_t n = terms.size;
    if (n < kFixedPointMinimum) return policy_sum(ReductionPolicy::exact, terms);

    constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
    std::int64_t bins[kExponents] = {};
    FixedPointSum total;
    unsigned largest_exponent = 0;
    const double* x = terms.data;
    for (std::uint64_t start = 0; start < n; start += kWindow) {
        const std::uint64_t stop = std::min(n, start + kWindow);
        unsigned lowest = kNonFinite, highest = 0;
        for (std::uint64_t i = start; i < stop; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, x + i, sizeof bits);
            const unsigned e = static_cast<unsigned>(bits >> 52) & kNonFinite;
            const std::int64_t mantissa =
                static_cast<std::int64_t>((bits & kFraction) | (std::uint64_t{e != 0} << 52));
            const std::int64_t sign = static_cast<std::int64_t>(bits) >> 63;  // 0 or -1
            bins[e] += (mantissa ^ sign) - sign;
            lowest = std::min(lowest, e);
            highest = std::max(highest, e);
        }
        // Infinities and NaN follow the partials algorithm's own IEEE path.
        if (highest == kNonFinite) return policy_sum(ReductionPolicy::exact, terms);
        for (unsigned e = lowest; e <= highest; ++e) {
            if (bins[e] == 0) continue;
            total.add_scaled(bins[e], e == 0 ? 0 : e - 1);
            bins[e] = 0;
        }
        total.normalise();
        largest_exponent = std::max(largest_exponent, highest);
    }
    // The partials algorithm is the correctly rounded sum only while none of
    // its intermediate sums overflows; the sum of magnitudes stays below
    // n * 2^(E - 1022) < 2^1020 here, far from that.
    if (largest_exponent + bit_length(n) >= 2042) return policy_sum(ReductionPolicy::exact, terms);
    return total.rounded();
}

}  // namespace tfidf
