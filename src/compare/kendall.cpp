// Inversion count by merge sort, and the Kendall tau distance built on it.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "compare/compare.hpp"
#include "compare/item_map.hpp"
#include "tfidf/errors.hpp"

namespace tfidf {
namespace {

// Sorts w[lo, hi) ascending, using t[lo, hi) as scratch, and returns the
// number of inversions inside it. Left half first, then the right, then the
// merge; an element of the right run goes first only when strictly smaller,
// so equal values are never counted.
std::int64_t count_range(std::int32_t* w, std::int32_t* t, std::uint64_t lo, std::uint64_t hi) {
    if (hi - lo <= 1) return 0;
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::int64_t inv = count_range(w, t, lo, mid);
    inv += count_range(w, t, mid, hi);

    std::uint64_t i = lo, j = mid, o = lo;
    // Branch-free merge step: on unordered data the branch would be a coin toss.
    while (i < mid && j < hi) {
        const std::int32_t x = w[i], y = w[j];
        const bool right_first = x > y;
        t[o++] = right_first ? y : x;
        inv += right_first ? static_cast<std::int64_t>(mid - i) : 0;
        i += !right_first;
        j += right_first;
    }
    // The rest of the left run goes to t; the rest of the right run already
    // sits where it belongs in w, so only t[lo, o) needs copying back.
    while (i < mid) t[o++] = w[i++];
    std::memcpy(w + lo, t + lo, (o - lo) * sizeof(std::int32_t));
    return inv;
}

// Sorts w ascending in place and returns its inversion count.
std::int64_t sort_counting_inversions(std::vector<std::int32_t>& w) {
    std::vector<std::int32_t> scratch(w.size());
    return count_range(w.data(), scratch.data(), 0, w.size());
}

// An ascending copy of s: LSD radix sort on the order-preserving unsigned
// image of each value, 11 bits a pass, skipping passes in which every value
// has the same digit.
std::vector<std::int32_t> sorted_copy(ArrayView<std::int32_t> s) {
    std::vector<std::int32_t> out(s.begin(), s.end());
    if (out.size() < 256) {
        std::sort(out.begin(), out.end());
        return out;
    }
    constexpr unsigned kBits = 11;
    constexpr std::uint32_t kBuckets = 1u << kBits;
    const auto image = [](std::int32_t v) { return static_cast<std::uint32_t>(v) ^ 0x80000000u; };
    std::vector<std::int32_t> other(out.size());
    std::vector<std::uint64_t> counts(kBuckets);
    for (unsigned shift = 0; shift < 32; shift += kBits) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const std::int32_t v : out) ++counts[(image(v) >> shift) & (kBuckets - 1)];
        if (counts[(image(out[0]) >> shift) & (kBuckets - 1)] == out.size()) continue;
        std::uint64_t offset = 0;
        for (auto& c : counts) offset += std::exchange(c, offset);
        for (const std::int32_t v : out) other[counts[(image(v) >> shift) & (kBuckets - 1)]++] = v;
        out.swap(other);
    }
    return out;
}

}  // namespace

std::int64_t inversion_count(ArrayView<std::int32_t> sequence) {
    std::vector<std::int32_t> w(sequence.begin(), sequence.end());
    return sort_counting_inversions(w);
}

double kendall_tau_distance(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b) {
    if (a.size != b.size || sorted_copy(a) != sorted_copy(b))
        throw InvalidArgument(
            "kendall_tau_distance requires two orderings of the same set, with the same "
            "multiplicities; for top-k lists that may differ in membership use kendall_fks "
            "(spec_addenda G2)");
    const std::uint64_t n = a.size;
    if (n < 2) return 0.0;

    const Int32Map position_in_b = position_map(b);
    std::vector<std::int32_t> mapped;
    mapped.reserve(n);
    for (const std::int32_t x : a) mapped.push_back(position_in_b.find(x));
    const std::int64_t discordant = sort_counting_inversions(mapped);

    // n <= INT32_MAX (position_map checks it), so n(n - 1) / 2 fits easily.
    const std::int64_t m = static_cast<std::int64_t>(n);
    const std::int64_t pairs = m * (m - 1) / 2;
    return static_cast<double>(discordant) / static_cast<double>(pairs);
}

}  // namespace tfidf
