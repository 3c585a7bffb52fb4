#include "stability/stability.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tfidf/bits.hpp"
#include "tfidf/errors.hpp"
#include "tfidf/lanes.hpp"
#include "tfidf/validate.hpp"

namespace tfidf {

namespace {

constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

// Positions are handed back as signed 32-bit values; a longer list would make
// them wrap, so the measures that return positions refuse it, after the
// tolerance test and before the scan for non-finite scores. Counts are
// otherwise kept in 64 bits, which no array length can overflow.
constexpr std::uint64_t kMaxPositions = std::numeric_limits<std::int32_t>::max();

void check_positions_fit(ArrayView<double> scores) {
    if (scores.size > kMaxPositions)
        throw InvalidArgument("too many scores for 32-bit rank positions");
}

void check_positive_k(std::int32_t k) {
    if (k <= 0) throw InvalidArgument("k must be positive");
}

// Written as a negated >= so that a NaN tau is refused; -0.0 passes.
void check_tolerance(double tau) {
    if (!(tau >= 0.0)) throw InvalidArgument("tau must be non-negative");
}

std::int32_t k_effective(std::int32_t k, std::uint64_t n) {
    return n < static_cast<std::uint64_t>(k) ? static_cast<std::int32_t>(n) : k;
}

// Each pass reports its intervals [lo, hi) in order of discovery to
// record(lo, hi).

// Neighbours whose gap is at most tau share a chain; a new one starts at i
// when the gap above it is larger.
inline bool starts_chain(ArrayView<double> s, std::uint64_t i, double tau) {
    return s[i - 1] - s[i] > tau;
}

template <class Record>
void for_each_chain(ArrayView<double> s, double tau, Record&& record) {
    const std::uint64_t n = s.size;
    if (n == 0) return;
    std::uint64_t start = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        if (starts_chain(s, i, tau)) {
            record(start, i);
            start = i;
        }
    }
    record(start, n);
}

// The longest range from each i whose every score is within tau of s[i]; a
// range ending where the last recorded one ends lies inside it and is
// skipped. The end pointer never moves backwards.
template <class Record>
void for_each_clique(ArrayView<double> s, double tau, Record&& record) {
    const std::uint64_t n = s.size;
    if (n == 0) return;
    std::uint64_t end = 0;
    std::uint64_t recorded_end = 0;  // end + 1 of the last clique recorded, 0 before any
    for (std::uint64_t i = 0; i < n; ++i) {
        end = std::max(end, i);
        while (end + 1 < n && s[i] - s[end + 1] <= tau) ++end;
        if (end + 1 > recorded_end) {
            record(i, end + 1);
            recorded_end = end + 1;
        }
    }
}

// Bit tricks of the chain masks below.
#if defined(__GNUC__) || defined(__clang__)
inline unsigned count_ones(std::uint64_t m) { return static_cast<unsigned>(__builtin_popcountll(m)); }
inline unsigned lowest_one(std::uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }
#else
inline unsigned count_ones(std::uint64_t m) {
    unsigned c = 0;
    for (; m != 0; m &= m - 1) ++c;
    return c;
}
inline unsigned lowest_one(std::uint64_t m) {
    unsigned j = 0;
    for (; !(m & 1); m >>= 1) ++j;
    return j;
}
#endif

// The chain starts of the 64 positions lo .. lo + 63 (0 < lo, lo + 64 <= n)
// as a bit mask, bit j for position lo + j. The finiteness test rides along:
// x - x is a zero for a finite score and NaN otherwise, so `finite` stays a
// zero while every score read is finite. The lanes gather it by a bitwise or,
// whose one-cycle latency keeps the loop from waiting on a chain of adds.
#if TFIDF_LANES_SSE2
inline std::uint64_t chain_starts(const double* x, std::uint64_t lo, double tau,
                                  lanes::Pair& finite) {
    using lanes::Pair;
    const Pair limit = lanes::splat<Pair>(tau);
    const double* at = x + lo;
    const double* before = at - 1;
    std::uint64_t m = 0;
    for (unsigned j = 0; j < 64; j += 2) {
        const Pair now{_mm_loadu_pd(at + j)};
        const Pair gap = lanes::sub(Pair{_mm_loadu_pd(before + j)}, now);
        m |= static_cast<std::uint64_t>(lanes::bits(lanes::gt(gap, limit))) << j;
        finite = lanes::either(finite, lanes::sub(now, now));
    }
    return m;
}
#else
inline std::uint64_t chain_starts(const double* x, std::uint64_t lo, double tau, double& finite) {
    const double* at = x + lo;
    const double* before = at - 1;
    std::uint64_t m = 0;
    for (unsigned j = 0; j < 64; ++j) {
        m |= static_cast<std::uint64_t>(before[j] - at[j] > tau) << j;
        finite = finite + (at[j] - at[j]);
    }
    return m;
}
#endif

// The chains flattened, as for_each_chain finds them, after the finiteness
// test of the scores (refuse_non_finite), which the pass that finds the
// chain starts makes on its way. The starts are collected as bit masks, 64
// positions a word (bit j of word w for position 64 w + j; position 0 never
// starts one), in one pass whose full words have no branches; counting their
// bits sizes the result exactly. Each start i then closes the chain before it
// and opens its own, so it is written twice: one at a time where starts are
// sparse, and branch-free, every position written and kept only where it
// starts a chain, where they are dense. The caller has checked that positions
// fit in int32.
std::vector<std::int32_t> checked_chains(ArrayView<double> s, double tau) {
    constexpr std::uint64_t kWord = 64;
    const std::uint64_t n = s.size;
    if (n == 0) return {};
    const double* x = s.data;
    std::vector<std::uint64_t> masks((n + kWord - 1) / kWord);
#if TFIDF_LANES_SSE2
    lanes::Pair finite = lanes::splat<lanes::Pair>(0.0);
#else
    double finite = 0.0;
#endif
    bool finite_edges = true;  // the scores of the words read one by one
    std::uint64_t starts = 0;
    for (std::uint64_t w = 0; w < masks.size(); ++w) {
        const std::uint64_t lo = w * kWord;
        std::uint64_t m = 0;
        if (lo != 0 && n - lo >= kWord) {
            m = chain_starts(x, lo, tau, finite);
        } else {
            const std::uint64_t hi = std::min(lo + kWord, n);
            for (std::uint64_t i = lo; i < hi; ++i) {
                finite_edges &= std::isfinite(x[i]);
                if (i != 0) m |= static_cast<std::uint64_t>(starts_chain(s, i, tau)) << (i - lo);
            }
        }
        masks[w] = m;
        starts += count_ones(m);
    }
#if TFIDF_LANES_SSE2
    if (!finite_edges || lanes::bits(lanes::eq(finite, finite)) != 3) refuse_non_finite();
#else
    if (!finite_edges || finite != finite) refuse_non_finite();
#endif

    // Room for the dense loop's last candidate pair beyond the final hi.
    std::vector<std::int32_t> out(2 * starts + 2 + 2 * kWord);
    std::int32_t* next = out.data();
    *next++ = 0;
    constexpr unsigned kDense = 16;  // starts a word holds for the branch-free loop
    for (std::uint64_t w = 0; w < masks.size(); ++w) {
        std::uint64_t m = masks[w];
        const auto base = static_cast<std::int32_t>(w * kWord);
        if (count_ones(m) > kDense) {
            for (unsigned j = 0; j < kWord; ++j) {
                next[0] = next[1] = base + static_cast<std::int32_t>(j);
                next += 2 * static_cast<std::ptrdiff_t>((m >> j) & 1);
            }
        } else {
            for (; m != 0; m &= m - 1) {
                next[0] = next[1] = base + static_cast<std::int32_t>(lowest_one(m));
                next += 2;
            }
        }
    }
    *next = static_cast<std::int32_t>(n);
    out.resize(2 * starts + 2);
    return out;
}

// The cliques flattened; the caller has checked that positions fit in int32.
std::vector<std::int32_t> flattened_cliques(ArrayView<double> s, double tau) {
    std::vector<std::int32_t> out;
    for_each_clique(s, tau, [&out](std::uint64_t lo, std::uint64_t hi) {
        out.push_back(static_cast<std::int32_t>(lo));
        out.push_back(static_cast<std::int32_t>(hi));
    });
    return out;
}

template <class Pass>
std::uint64_t longest(ArrayView<double> s, double tau, Pass pass) {
    std::uint64_t best = 0;
    pass(s, tau, [&best](std::uint64_t lo, std::uint64_t hi) {
        if (hi - lo > best) best = hi - lo;
    });
    return best;
}

struct Chains {
    template <class Record>
    void operator()(ArrayView<double> s, double tau, Record&& record) const {
        for_each_chain(s, tau, record);
    }
};

struct Cliques {
    template <class Record>
    void operator()(ArrayView<double> s, double tau, Record&& record) const {
        for_each_clique(s, tau, record);
    }
};

// Below this length the comparison sort is faster than the radix sort's
// fixed cost of six histograms.
constexpr std::size_t kRadixMinLength = 2048;

// A least-significant-digit radix sort on descending_key. Every pass is
// stable, so scores with equal keys (exactly those that compare equal) keep
// their input order: the result is the one a stable comparison sort under
// a > b gives, element for element.
void radix_sort_desc(std::vector<double>& values) {
    constexpr unsigned kDigitBits = 11;
    constexpr unsigned kPasses = (64 + kDigitBits - 1) / kDigitBits;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
    constexpr std::uint64_t kDigitMask = kBuckets - 1;
    const std::size_t n = values.size();
    if (n == 0) return;

    std::vector<std::array<std::size_t, kBuckets>> counts(kPasses);
    for (auto& c : counts) c.fill(0);
    for (const double x : values) {
        const std::uint64_t key = descending_key(x);
        for (unsigned p = 0; p < kPasses; ++p) ++counts[p][(key >> (p * kDigitBits)) & kDigitMask];
    }

    std::vector<double> buffer(n);
    double* from = values.data();
    double* to = buffer.data();
    for (unsigned p = 0; p < kPasses; ++p) {
        auto& c = counts[p];
        const unsigned shift = p * kDigitBits;
        // A digit shared by every key leaves the order as it is.
        if (c[(descending_key(from[0]) >> shift) & kDigitMask] == n) continue;
        std::size_t offset = 0;
        for (auto& bucket : c) {
            const std::size_t size = bucket;
            bucket = offset;
            offset += size;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double x = from[i];
            to[c[(descending_key(x) >> shift) & kDigitMask]++] = x;
        }
        std::swap(from, to);
    }
    if (from != values.data()) values.swap(buffer);
}

}  // namespace

std::vector<double> sorted_scores_desc(ArrayView<double> scores) {
    validate_finite(scores);
    std::vector<double> out(scores.begin(), scores.end());
    if (out.size() < kRadixMinLength)
        std::stable_sort(out.begin(), out.end(), [](double a, double b) { return a > b; });
    else
        radix_sort_desc(out);
    return out;
}

Margin boundary_margin(ArrayView<double> sorted_scores, std::int32_t k) {
    check_positive_k(k);
    validate_finite(sorted_scores);
    const std::int32_t ke = k_effective(k, sorted_scores.size);
    if (static_cast<std::uint64_t>(ke) < sorted_scores.size) {
        const auto i = static_cast<std::uint64_t>(k);
        return {sorted_scores[i - 1] - sorted_scores[i], true, ke};
    }
    return {kUndefined, false, ke};
}

Margin min_adjacent_margin_top(ArrayView<double> sorted_scores, std::int32_t k) {
    check_positive_k(k);
    validate_finite(sorted_scores);
    const std::int32_t ke = k_effective(k, sorted_scores.size);
    if (ke < 2) return {kUndefined, false, ke};
    double smallest = std::numeric_limits<double>::infinity();
    // Strictly greater only: of gaps that compare equal (+0.0 and -0.0), the
    // first one keeps its sign.
    for (std::int32_t i = 0; i + 1 < ke; ++i) {
        const double d = sorted_scores[i] - sorted_scores[i + 1];
        if (smallest > d) smallest = d;
    }
    return {smallest, true, ke};
}

RankInterval tie_ball_interval(ArrayView<double> sorted_scores, std::int32_t j, double tau) {
    const std::uint64_t n = sorted_scores.size;
    if (j < 0 || static_cast<std::uint64_t>(j) >= n) throw OutOfRange("rank index out of range");
    check_tolerance(tau);
    check_positions_fit(sorted_scores);
    validate_finite(sorted_scores);
    const double at_j = sorted_scores[j];

    // First position before j within tau above s[j].
    std::int64_t lo = 0, hi = j;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (tau < sorted_scores[mid] - at_j)
            lo = mid + 1;
        else
            hi = mid;
    }
    const std::int64_t lower = lo;

    // One past the last position from j on within tau below s[j]; j < n, so
    // the search runs at least once.
    lo = j;
    hi = static_cast<std::int64_t>(n);
    do {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (at_j - sorted_scores[mid] <= tau)
            lo = mid + 1;
        else
            hi = mid;
    } while (lo < hi);

    return {static_cast<std::int32_t>(lower), static_cast<std::int32_t>(hi)};
}

std::vector<std::int32_t> tie_chains(ArrayView<double> sorted_scores, double tau) {
    check_tolerance(tau);
    check_positions_fit(sorted_scores);
    return checked_chains(sorted_scores, tau);
}

std::vector<std::int32_t> tie_cliques(ArrayView<double> sorted_scores, double tau) {
    check_tolerance(tau);
    check_positions_fit(sorted_scores);
    validate_finite(sorted_scores);
    return flattened_cliques(sorted_scores, tau);
}

double chain_inflation_ratio(ArrayView<double> sorted_scores, double tau) {
    check_tolerance(tau);
    validate_finite(sorted_scores);
    // Both passes find at least one interval exactly when the list is not
    // empty.
    if (sorted_scores.empty()) return kUndefined;
    const std::uint64_t longest_chain = longest(sorted_scores, tau, Chains{});
    const std::uint64_t largest_clique = longest(sorted_scores, tau, Cliques{});
    // Exact conversions: no array length reaches 2^53.
    return static_cast<double>(longest_chain) / static_cast<double>(largest_clique);
}

}  // namespace tfidf
