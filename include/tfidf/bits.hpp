// Bit-level views of binary64 values and counts, shared by the kernels.
#pragma once

#include <cstdint>
#include <cstring>

namespace tfidf {

inline std::uint64_t double_bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline double double_from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The number of bits that v needs (0 for 0).
inline unsigned bit_length(std::uint64_t v) {
    unsigned bits = 0;
    for (; v != 0; v >>= 1) ++bits;
    return bits;
}

// An unsigned key whose ascending order is the descending order of finite
// doubles; +0.0 and -0.0 share one key, as they compare equal.
inline std::uint64_t descending_key(double x) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    const std::uint64_t bits = x == 0.0 ? 0 : double_bits(-x);
    // negative -x (x above zero): all bits flipped; positive -x: the sign bit set
    const std::uint64_t flip = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
    return bits ^ (flip | kSign);
}

}  // namespace tfidf
