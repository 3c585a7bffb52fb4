// Distances between top-k lists that may rank different items, and the
// top-k comparison report built on them.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "compare/compare.hpp"
#include "compare/item_map.hpp"
#include "tfidf/codes.hpp"
#include "tfidf/errors.hpp"

namespace tfidf {
namespace {

void check_penalty(double penalty) {
    // Written so that NaN fails too.
    if (!(penalty >= 0.0 && penalty <= 1.0))
        throw InvalidArgument("the case-4 penalty must lie in [0, 1]");
}

// Position given to an item that a list does not hold: behind every real
// position (positions are at most INT32_MAX - 1, see check_position_range).
constexpr std::int32_t kNotHeld = std::numeric_limits<std::int32_t>::max();

// Whether adding `pairs` costs of 0, 1 or `penalty` one by one in any order
// is exact at every step. It is when penalty = m / 2^s for an integer m and
// pairs * 2^s <= 2^53: every partial sum is then a multiple of 2^-s no
// larger than pairs, hence representable, so the sum in pair order equals
// ones + pens * penalty computed from the two counts.
bool pair_sum_is_exact(double penalty, std::uint64_t pairs) {
    double scaled = penalty;
    int s = 0;
    // Doubling a value in [0, 1] is exact. Beyond 52 doublings the bound
    // below would admit at most one pair, which the plain loop handles as
    // well.
    while (scaled != static_cast<double>(static_cast<std::int64_t>(scaled))) {
        if (++s > 52) return false;
        scaled *= 2.0;
    }
    return pairs <= (std::uint64_t{1} << (53 - s));
}

// Sum of the pair costs of the generalised Kendall distance, in pair order
// over the union list U (distinct items of a by first appearance, then the
// items of b that a lacks, by first appearance in b).
double fks_total(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b, double penalty) {
    std::vector<std::int32_t> items;
    items.reserve(a.size + b.size);
    const Int32Map position_in_a = position_map(a, [&](std::int32_t x) { items.push_back(x); });
    const Int32Map position_in_b = position_map(b, [&](std::int32_t x) {
        if (!position_in_a.contains(x)) items.push_back(x);
    });

    // Positions of every item of U, looked up once, so the quadratic loop
    // below touches only two flat arrays. With kNotHeld standing for "not
    // held", the four cases of a pair (x, y) reduce to: both items missing
    // from the same list costs the penalty; otherwise the pair costs 1 when
    // the two lists order x and y differently. (An item one list lacks
    // counts as ranked behind all its items, which is what cases 2 and 3
    // charge for.)
    const std::uint64_t n = items.size();
    std::vector<std::int32_t> pa(n), pb(n);
    for (std::uint64_t u = 0; u < n; ++u) {
        const std::int32_t in_a = position_in_a.find(items[u]);
        const std::int32_t in_b = position_in_b.find(items[u]);
        pa[u] = in_a == Int32Map::kAbsent ? kNotHeld : in_a;
        pb[u] = in_b == Int32Map::kAbsent ? kNotHeld : in_b;
    }
    if (n < 2) return 0.0;

    const std::uint64_t pairs = n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    if (pair_sum_is_exact(penalty, pairs)) {
        std::uint64_t ones = 0, pens = 0;
        for (std::uint64_t i = 0; i + 1 < n; ++i) {
            const std::int32_t ai = pa[i], bi = pb[i];
            const bool ai_missing = ai == kNotHeld, bi_missing = bi == kNotHeld;
            std::uint32_t row_ones = 0, row_pens = 0;
            for (std::uint64_t j = i + 1; j < n; ++j) {
                const std::int32_t aj = pa[j], bj = pb[j];
                const bool case4 =
                    (ai_missing & (aj == kNotHeld)) | (bi_missing & (bj == kNotHeld));
                const bool discordant = (ai < aj) != (bi < bj);
                row_pens += case4;
                row_ones += discordant & !case4;
            }
            ones += row_ones;
            pens += row_pens;
        }
        return static_cast<double>(ones) + static_cast<double>(pens) * penalty;
    }

    // One float64 addition per pair in pair order; adding a zero cost to a
    // sum that starts at +0.0 and never decreases changes nothing.
    double total = 0.0;
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
        const std::int32_t ai = pa[i], bi = pb[i];
        const bool ai_missing = ai == kNotHeld, bi_missing = bi == kNotHeld;
        for (std::uint64_t j = i + 1; j < n; ++j) {
            const std::int32_t aj = pa[j], bj = pb[j];
            const bool case4 = (ai_missing && aj == kNotHeld) || (bi_missing && bj == kNotHeld);
            const bool discordant = (ai < aj) != (bi < bj);
            total += case4 ? penalty : (discordant ? 1.0 : 0.0);
        }
    }
    return total;
}

// The item sets A of a and B of b, and the number of items they share.
struct ItemSets {
    Int32Set b;
    std::uint64_t shared = 0;
    Int32Set a;

    ItemSets(ArrayView<std::int32_t> a_items, ArrayView<std::int32_t> b_items)
        : b(b_items), a(a_items, [this](std::int32_t x) { shared += b.contains(x); }) {}

    bool differ() const { return a.size() != b.size() || shared != a.size(); }

    double jaccard() const {
        const std::uint64_t united = a.size() + b.size() - shared;
        if (united == 0) return 0.0;
        return 1.0 - static_cast<double>(shared) / static_cast<double>(united);
    }
};

}  // namespace

double fks_max(std::int32_t k, double penalty) {
    check_penalty(penalty);
    if (k < 1) return 0.0;
    const double k_times_k = static_cast<double>(static_cast<std::int64_t>(k) * k);
    return (static_cast<double>(k) * penalty) * static_cast<double>(k - 1) + k_times_k;
}

double kendall_fks(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b, double penalty,
                   bool normalise) {
    check_penalty(penalty);
    const double total = fks_total(a, b, penalty);
    if (!normalise) return total;
    // Both lengths fit in int32: fks_total has built position maps of both.
    const auto longer = static_cast<std::int32_t>(std::max(a.size, b.size));
    const double ceiling = fks_max(longer, penalty);
    return ceiling > 0.0 ? total / ceiling : 0.0;
}

bool top_k_disagreement(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b) {
    return ItemSets(a, b).differ();
}

double jaccard_distance(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b) {
    return ItemSets(a, b).jaccard();
}

TopKComparison compare_top_k(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b,
                             std::int32_t k) {
    if (k < 0) throw InvalidArgument("k must be non-negative");
    const auto depth = static_cast<std::uint64_t>(k);
    const ArrayView<std::int32_t> pa = a.prefix(depth), pb = b.prefix(depth);

    const ItemSets sets(pa, pb);
    TopKComparison r{};
    r.k = k;
    r.sets_differ = sets.differ();
    // Every size below is at most k, so all fit in int32.
    r.intersection_size = static_cast<std::int32_t>(sets.shared);
    r.swapped = static_cast<std::int32_t>(std::max(sets.a.size(), sets.b.size())) -
                r.intersection_size;
    r.jaccard = sets.jaccard();

    // Computed before the quadratic distance, since it is the one step that
    // can fail (shared items with different multiplicities).
    if (sets.shared < 2) {
        r.kendall_intersection = std::numeric_limits<double>::quiet_NaN();
    } else {
        std::vector<std::int32_t> ra, rb;
        ra.reserve(pa.size);
        rb.reserve(pb.size);
        for (const std::int32_t x : pa)
            if (sets.b.contains(x)) ra.push_back(x);
        for (const std::int32_t x : pb)
            if (sets.a.contains(x)) rb.push_back(x);
        r.kendall_intersection =
            kendall_tau_distance({ra.data(), ra.size()}, {rb.data(), rb.size()});
    }

    r.fks = kendall_fks(pa, pb, kFksPenalty, true);
    return r;
}

}  // namespace tfidf
