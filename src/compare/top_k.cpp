// Distances between top-k lists that may rank different items, and the
// top-k comparison report built on them.
#include <algorithm>
#include <cmath>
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

// Pair costs of the generalised Kendall distance, counted: `ones` pairs cost
// 1, `pens` pairs cost the penalty, every other pair costs 0.
struct PairCounts {
    std::uint64_t ones = 0;
    std::uint64_t pens = 0;
};

// The costs of all pairs of distinct items, counted in O(n log n) instead of
// visited pair by pair. Positions are those of the last occurrences, so each
// list is walked at those indices only. With S the items both lists hold,
// A' those only a holds and B' those only b holds:
//   S x S:   discordant pairs, the inversions of the b-positions of S taken
//            in a-order;
//   S x A':  a holds both, b only the S item: cost 1 when a ranks the A' item
//            ahead, counted for each S item as the A' items before it in a;
//   S x B':  the same in b;
//   A' x B': every pair costs 1;
//   A' x A' and B' x B': one list holds both, the other neither: the penalty.
PairCounts count_pair_costs(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b,
                            const Int32Map& position_in_a, const Int32Map& position_in_b) {
    std::vector<std::int32_t> shared_in_b;
    shared_in_b.reserve(std::min(position_in_a.size(), position_in_b.size()));
    std::uint64_t only_a = 0, one_sided_ahead = 0;
    const bool a_repeats = position_in_a.size() != a.size;
    for (std::uint64_t i = 0; i < a.size; ++i) {
        const std::int32_t x = a[i];
        if (a_repeats && position_in_a.find(x) != static_cast<std::int32_t>(i)) continue;
        const std::int32_t in_b = position_in_b.find(x);
        if (in_b == Int32Map::kAbsent) {
            ++only_a;
        } else {
            shared_in_b.push_back(in_b);
            one_sided_ahead += only_a;
        }
    }
    std::uint64_t only_b = 0;
    const bool b_repeats = position_in_b.size() != b.size;
    for (std::uint64_t j = 0; j < b.size; ++j) {
        const std::int32_t y = b[j];
        if (b_repeats && position_in_b.find(y) != static_cast<std::int32_t>(j)) continue;
        if (position_in_a.contains(y))
            one_sided_ahead += only_b;
        else
            ++only_b;
    }
    const auto discordant = static_cast<std::uint64_t>(sort_counting_inversions(shared_in_b));
    // Neither sum exceeds the number of pairs of fewer than 2^32 items.
    const auto pairs_of = [](std::uint64_t k) { return k < 2 ? 0 : k * (k - 1) / 2; };
    return {discordant + one_sided_ahead + only_a * only_b, pairs_of(only_a) + pairs_of(only_b)};
}

// Whether every partial sum of these costs, added one by one in any order,
// is exact. A nonzero penalty is m * 2^-s for an odd integer m and an
// integer s >= 0 (it is at most 1). A partial sum is i + j * penalty with
// i <= ones and j <= pens: an integer multiple of 2^-s no larger than
// (ones * 2^s + pens * m) * 2^-s, and an integer no larger than ones when
// the penalty is zero or never charged. While that numerator is at most 2^53
// every partial sum is representable, so every addition is exact and the sum
// in pair order is ones + pens * penalty, each operation of which is exact
// too.
bool pair_sum_is_exact(PairCounts counts, double penalty) {
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
    if (counts.pens == 0 || penalty == 0.0) return counts.ones <= kExactLimit;
    int exponent = 0;
    // penalty = fraction * 2^exponent, fraction in [0.5, 1) with at most 53
    // significant bits, so fraction * 2^53 is an integer.
    const double fraction = std::frexp(penalty, &exponent);
    auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int s = 53 - exponent;
    for (; m % 2 == 0; m /= 2) --s;
    std::uint64_t room = kExactLimit;
    if (counts.ones > 0) {
        if (s > 53 || counts.ones > kExactLimit >> s) return false;
        room -= counts.ones << s;
    }
    return counts.pens <= room / m;
}

// The pair costs added one by one in pair order over U: the definition,
// for the penalties and lists where a partial sum may round.
double literal_pair_sum(const std::vector<std::int32_t>& items, const Int32Map& position_in_a,
                        const Int32Map& position_in_b, double penalty) {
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

// Sum of the pair costs of the generalised Kendall distance, in pair order
// over the union list U (distinct items of a by first appearance, then the
// items of b that a lacks, by first appearance in b). The cost of a pair
// does not depend on the order of U, only the order of the additions does;
// where no addition can round, the counts give the same sum.
double fks_total(ArrayView<std::int32_t> a, ArrayView<std::int32_t> b, double penalty) {
    std::vector<std::int32_t> items;
    items.reserve(a.size + b.size);
    const Int32Map position_in_a = position_map(a, [&](std::int32_t x) { items.push_back(x); });
    const Int32Map position_in_b = position_map(b, [&](std::int32_t x) {
        if (!position_in_a.contains(x)) items.push_back(x);
    });
    if (items.size() < 2) return 0.0;

    const PairCounts counts = count_pair_costs(a, b, position_in_a, position_in_b);
    if (pair_sum_is_exact(counts, penalty))
        return static_cast<double>(counts.ones) + static_cast<double>(counts.pens) * penalty;
    return literal_pair_sum(items, position_in_a, position_in_b, penalty);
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
