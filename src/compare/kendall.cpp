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

    // Runs already in order, or wholly reversed, are common in orderings
    // compared with a near copy: every element of the left run is at most
    // every one of the right (no pair counts), or greater than every one of
    // it (every pair counts, and the right run comes first).
    const std::uint64_t left_length = mid - lo, right_length = hi - mid;
    if (t[mid - 1] <= t[mid]) {
        std::memcpy(w + lo, t + lo, (hi - lo) * sizeof *w);
        return inv;
    }
    if (t[lo] > t[hi - 1]) {
        std::memcpy(w + lo, t + mid, right_length * sizeof *w);
        std::memcpy(w + lo + right_length, t + lo, left_length * sizeof *w);
        return inv + static_cast<std::int64_t>(left_length * right_length);
    }

    // The merge runs from both ends at once, without branches: two
    // independent chains of loads and compares instead of one, on data where
    // a branch would be a coin toss. The front writes the `left` smallest
    // elements in merge order (a right element first only when strictly
    // smaller), the back the `left` largest (a left element last only when
    // strictly greater), so equal values keep their order and are never
    // counted. Neither end can pass the other's territory in `left` steps.
    const std::uint64_t left = left_length;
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

// Few distinct items: their positions in b are replaced by their ranks among
// those positions (which orders them alike), and the inversions are counted
// over the ranks (count_by_rank), n log k steps in a tree that stays in the
// first-level cache, in place of the merge sort's n log n.
constexpr std::uint32_t kFewRanks = 1u << 12;

// Kendall's mapped sequence: for each item of a in order, the position of its
// last occurrence in b, or that position's rank among such positions where
// `ranks` is not 0 (all are then below it).
struct Mapped {
    std::vector<std::int32_t> order;
    std::uint32_t ranks = 0;
};

// The tally of an item of a narrow range (+1 for each occurrence in a, -1
// for each in b), which is zero for every item exactly when a and b hold the
// same items with the same multiplicities; and the position of its last
// occurrence in b, or the rank of that position.
struct ItemEntry {
    std::int32_t tally;
    std::int32_t last_in_b;
};

// Kendall's check and mapping in one: false unless a and b hold the same
// values with the same multiplicities; otherwise `mapped` is filled. Where
// the values span a range at most four times their count, one entry per
// value (ItemEntry) serves both the check and the mapping, in a pass over b
// and one over a (and, for few distinct items, one more over b that ranks
// their last positions); otherwise the sorted copies are compared, then
// position_map maps.
bool map_onto_b(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b, Mapped& mapped) {
    if (a.size != b.size) return false;
    const std::uint64_t n = a.size;
    if (n == 0) return true;
    std::int32_t a_lo = a[0], a_hi = a[0], b_lo = b[0], b_hi = b[0];
    for (std::uint64_t i = 1; i < n; ++i) {
        a_lo = std::min(a_lo, a[i]);
        a_hi = std::max(a_hi, a[i]);
        b_lo = std::min(b_lo, b[i]);
        b_hi = std::max(b_hi, b[i]);
    }
    if (a_lo != b_lo || a_hi != b_hi) return false;
    const std::int64_t lo = a_lo;
    const std::uint64_t span = static_cast<std::uint64_t>(std::int64_t{a_hi} - lo) + 1;
    // Tallies lie in [-n, n] and positions below n: int32 holds them while n
    // does not exceed INT32_MAX.
    const auto int32_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (span <= 4 * n && n <= int32_max) {
        std::vector<ItemEntry> entry(span, ItemEntry{0, 0});
        const auto at = [lo](std::int32_t x) { return static_cast<std::uint64_t>(x - lo); };
        std::uint64_t distinct = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            ItemEntry& e = entry[at(b[i])];
            distinct += e.tally == 0;
            --e.tally;
            e.last_in_b = static_cast<std::int32_t>(i);
        }
        if (distinct <= kFewRanks) {
            // an item's last position is met once, after its other ones
            std::int32_t rank = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
                ItemEntry& e = entry[at(b[i])];
                if (e.last_in_b == static_cast<std::int32_t>(i)) e.last_in_b = rank++;
            }
            mapped.ranks = static_cast<std::uint32_t>(distinct);
        }
        mapped.order.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            ItemEntry& e = entry[at(a[i])];
            ++e.tally;
            mapped.order[i] = e.last_in_b;
        }
        return std::all_of(entry.begin(), entry.end(),
                           [](const ItemEntry& e) { return e.tally == 0; });
    }
    if (sorted_copy(a) != sorted_copy(b)) return false;
    if (n < 2) return true;
    const Int32Map position_in_b = position_map(b);
    mapped.order.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) mapped.order[i] = position_in_b.find(a[i]);
    return true;
}

// Pairs i < j with rank[i] > rank[j], for ranks below k: a Fenwick tree counts
// the earlier elements at each rank, and each element adds those of greater
// rank than its own. Counts stay below n, which fits 32 bits.
std::int64_t count_by_rank(const std::vector<std::int32_t>& rank, std::uint32_t k) {
    std::vector<std::uint32_t> tree(std::uint64_t{k} + 1, 0);
    std::int64_t inv = 0;
    for (std::uint64_t i = 0; i < rank.size(); ++i) {
        const auto r = static_cast<std::uint32_t>(rank[i]) + 1;
        std::uint64_t at_most = 0;  // earlier elements of rank at most rank[i]
        for (std::uint32_t j = r; j != 0; j &= j - 1) at_most += tree[j];
        inv += static_cast<std::int64_t>(i - at_most);
        for (std::uint32_t j = r; j <= k; j += j & (0u - j)) ++tree[j];
    }
    return inv;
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
    Mapped mapped;
    if (!map_onto_b(a, b, mapped))
        throw InvalidArgument(
            "kendall_tau_distance requires two orderings of the same set, with the same "
            "multiplicities; for top-k lists that may differ in membership use kendall_fks "
            "(spec_addenda G2)");
    const std::uint64_t n = a.size;
    if (n < 2) return 0.0;
    const std::int64_t discordant = mapped.ranks != 0
                                        ? count_by_rank(mapped.order, mapped.ranks)
                                        : sort_counting_inversions(mapped.order);

    // n <= INT32_MAX (checked by the tally or by position_map), so n(n - 1) / 2
    // fits easily.
    const std::int64_t m = static_cast<std::int64_t>(n);
    const std::int64_t pairs = m * (m - 1) / 2;
    return static_cast<double>(discordant) / static_cast<double>(pairs);
}

}  // namespace tfidf
