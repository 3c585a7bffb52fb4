// Inversion count by merge sort, and the Kendall tau distance built on it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "compare/compare.hpp"
#include "compare/item_map.hpp"
#include "tfidf/errors.hpp"

namespace tfidf {
namespace {

// Below this length a range is sorted by insertion, which counts the same
// inversions (each element is moved past exactly the earlier elements that
// are strictly greater) without the recursion's overhead.
constexpr std::uint64_t kInsertionLength = 8;

// Sorts w[lo, hi) ascending and returns the number of pairs i < j in it
// with w[i] > w[j]; t[lo, hi) must hold the same elements on entry and is
// scratch afterwards. The halves are sorted into t, the left first (each
// with w as its scratch, which still holds the same elements), and the merge
// of the two sorted runs back into w counts, for each element y of the
// right run, the elements of the left run strictly greater than y. The roles
// of the two arrays alternate from level to level, so nothing is copied back.
std::int64_t count_range(std::int32_t* w, std::int32_t* t, std::uint64_t lo, std::uint64_t hi) {
    if (hi - lo <= kInsertionLength) {
        std::int64_t inv = 0;
        for (std::uint64_t k = lo + 1; k < hi; ++k) {
            const std::int32_t v = w[k];
            std::uint64_t p = k;
            for (; p > lo && w[p - 1] > v; --p) w[p] = w[p - 1];
            w[p] = v;
            inv += static_cast<std::int64_t>(k - p);
        }
        return inv;
    }
    const std::uint64_t mid = lo + (hi - lo) / 2;
    std::int64_t inv = count_range(t, w, lo, mid);
    inv += count_range(t, w, mid, hi);

    // The merge runs from both ends at once, without branches: two
    // independent chains of loads and compares instead of one, on data where
    // a branch would be a coin toss. The front writes the `left` smallest
    // elements in merge order (a right element first only when strictly
    // smaller), the back the `left` largest (a left element last only when
    // strictly greater), so equal values keep their order and are never
    // counted. Neither end can pass the other's territory in `left` steps.
    const std::uint64_t left = mid - lo;
    const std::int64_t m = static_cast<std::int64_t>(mid);
    std::int64_t i = static_cast<std::int64_t>(lo), j = m, o = i;
    std::int64_t ib = m - 1, jb = static_cast<std::int64_t>(hi) - 1, ob = jb;
    std::int64_t front = 0, back = 0;
    for (std::uint64_t step = 0; step < left; ++step) {
        const std::int32_t x = t[i], y = t[j];
        const bool right_first = x > y;
        w[o++] = right_first ? y : x;
        // The left elements the front has not taken, t[i, mid), all exceed y.
        front += right_first ? m - i : 0;
        i += !right_first;
        j += right_first;

        const std::int32_t xb = t[ib], yb = t[jb];
        const bool left_last = xb > yb;
        w[ob--] = left_last ? xb : yb;
        // The left elements greater than yb are those the back has taken.
        back += left_last ? 0 : m - 1 - ib;
        ib -= left_last;
        jb -= !left_last;
    }
    // The right run may be one longer: one middle element is then left over.
    if (o == ob) {
        if (i <= ib) {
            w[o] = t[i];
        } else {
            w[o] = t[j];
            front += m - i;
        }
    }
    return inv + front + back;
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

// Whether a and b hold the same values with the same multiplicities. When
// the values span a range at most four times their count, a tally per value
// (+1 for a, -1 for b) decides it in linear time; the tally of a pair that
// passes is all zeros, and is handed back through `table` (indexed by value
// minus `lo`) for use as a table by item. Otherwise the sorted copies are
// compared and `table` is left empty.
bool same_multiset(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b,
                   std::vector<std::int32_t>& table, std::int32_t& lo) {
    table.clear();
    if (a.size != b.size) return false;
    if (a.empty()) return true;
    const auto [a_lo, a_hi] = std::minmax_element(a.begin(), a.end());
    const auto [b_lo, b_hi] = std::minmax_element(b.begin(), b.end());
    if (*a_lo != *b_lo || *a_hi != *b_hi) return false;
    lo = *a_lo;
    const std::uint64_t span =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(*a_hi) - lo) + 1;
    // Tallies lie in [-n, n]; int32 holds them while n does not exceed INT32_MAX.
    const auto int32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (span <= 4 * a.size && a.size <= int32_max) {
        std::vector<std::int32_t> tally(span);
        for (const std::int32_t x : a) ++tally[static_cast<std::uint64_t>(std::int64_t{x} - lo)];
        for (const std::int32_t x : b) --tally[static_cast<std::uint64_t>(std::int64_t{x} - lo)];
        if (!std::all_of(tally.begin(), tally.end(), [](std::int32_t t) { return t == 0; }))
            return false;
        table.swap(tally);
        return true;
    }
    return sorted_copy(a) == sorted_copy(b);
}

}  // namespace

std::int64_t sort_counting_inversions(std::vector<std::int32_t>& w) {
    std::vector<std::int32_t> scratch(w);
    return count_range(w.data(), scratch.data(), 0, w.size());
}

std::int64_t inversion_count(ArrayView<std::int32_t> sequence) {
    std::vector<std::int32_t> w(sequence.begin(), sequence.end());
    return sort_counting_inversions(w);
}

double kendall_tau_distance(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b) {
    std::vector<std::int32_t> table;
    std::int32_t lo = 0;
    if (!same_multiset(a, b, table, lo))
        throw InvalidArgument(
            "kendall_tau_distance requires two orderings of the same set, with the same "
            "multiplicities; for top-k lists that may differ in membership use kendall_fks "
            "(spec_addenda G2)");
    const std::uint64_t n = a.size;
    if (n < 2) return 0.0;

    // Each item of a becomes the position of its last occurrence in b: read
    // from a table by item where the items span a narrow range (the tally
    // above, reused), from position_map otherwise.
    std::vector<std::int32_t> mapped(n);
    if (!table.empty()) {
        const auto slot = [lo](std::int32_t x) {
            return static_cast<std::uint64_t>(std::int64_t{x} - lo);
        };
        for (std::uint64_t i = 0; i < n; ++i) table[slot(b[i])] = static_cast<std::int32_t>(i);
        for (std::uint64_t i = 0; i < n; ++i) mapped[i] = table[slot(a[i])];
    } else {
        const Int32Map position_in_b = position_map(b);
        for (std::uint64_t i = 0; i < n; ++i) mapped[i] = position_in_b.find(a[i]);
    }
    const std::int64_t discordant = sort_counting_inversions(mapped);

    // n <= INT32_MAX (checked by the tally or by position_map), so n(n - 1) / 2
    // fits easily.
    const std::int64_t m = static_cast<std::int64_t>(n);
    const std::int64_t pairs = m * (m - 1) / 2;
    return static_cast<double>(discordant) / static_cast<double>(pairs);
}

}  // namespace tfidf
