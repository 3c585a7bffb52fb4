// Term-at-a-time scoring: the postings of each query term in turn, each
// product fed to its document's running sum, then the touched documents
// scored. Sparse queries list the documents they touch; dense ones sweep all
// documents once at the end.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "index/clear_on_exit.hpp"
#include "index/index.hpp"
#include "index/policy_sums.hpp"
#include "tfidf/lanes.hpp"
#include "tfidf/sum_steps.hpp"

namespace tfidf {

namespace {

constexpr std::uint64_t kPairwiseBlock = PairwiseAccumulator::kBlock;

// One accumulator per touched document, in touched order.
template <class Acc>
class AccumulatorSlots {
public:
    void open() { accs_.emplace_back(); }
    void add(std::int32_t s, double x) { accs_[static_cast<std::size_t>(s)].add(x); }
    double result(std::int32_t s) const { return accs_[static_cast<std::size_t>(s)].result(); }

private:
    std::vector<Acc> accs_;
};

// Pairwise accumulators for queries of a block or more. A document sums its
// first products in a 16-byte open block, exactly as the accumulator's
// current block does; only a document that completes a block (so receives at
// least 128 products) gets a full accumulator, which carries on from the state
// that the open block describes: no completed block, `count` terms in the
// current one summing to `block_sum`.
class PairwiseSlots {
public:
    void open() { open_.emplace_back(); }

    void add(std::int32_t s, double x) {
        OpenBlock& b = open_[static_cast<std::size_t>(s)];
        if (b.full >= 0) {
            full_[static_cast<std::size_t>(b.full)].add(x);
        } else if (b.count + 1 < kPairwiseBlock) {
            b.block_sum = b.block_sum + x;
            ++b.count;
        } else {
            PairwiseAccumulator& acc = full_.emplace_back();
            acc.block_sum = b.block_sum;
            acc.block_count = b.count;
            b.full = static_cast<std::int32_t>(full_.size() - 1);
            acc.add(x);
        }
    }

    double result(std::int32_t s) const {
        const OpenBlock& b = open_[static_cast<std::size_t>(s)];
        if (b.full >= 0) return full_[static_cast<std::size_t>(b.full)].result();
        return b.block_sum + 0.0;  // no completed block: the total of the levels is +0.0
    }

private:
    struct OpenBlock {
        double block_sum = 0.0;
        std::uint32_t count = 0;
        std::int32_t full = -1;
    };
    std::vector<OpenBlock> open_;
    std::vector<PairwiseAccumulator> full_;
};

template <class T>
void size_per_document(std::vector<T>& sums, std::uint64_t n_docs, const T& fresh) {
    if (sums.size() != n_docs) sums.assign(n_docs, fresh);
}

// The running sum of one document, one product at a time: the naive sum
// itself, Neumaier's sum and compensation, or the exact policy's error-free
// pair.
bool holds_zero(double sum) { return sum == 0.0; }
bool holds_zero(const NeumaierAccumulator& acc) {
    return (acc.sum == 0.0) & (acc.compensation == 0.0);
}
bool holds_zero(const ErrorFreeSum& sum) { return sum.holds_zero(); }
void feed(double& sum, double x) { sum = naive_step(sum, x); }
void feed(NeumaierAccumulator& sum, double x) { sum.add(x); }
void feed(ErrorFreeSum& sum, double x) { sum.add(x); }

double total(double sum) { return sum; }
double total(const NeumaierAccumulator& acc) { return acc.result(); }

#if TFIDF_LANES_SSE2
// The same steps for the running sums of several documents at once, lane i
// for document d[i], on any lane width V (tfidf/lanes.hpp): each lane
// performs exactly the scalar step, so each document's sum takes the same
// bits. Neumaier's and the exact policy's state is two adjacent doubles, sum
// first; `first` holds the lanes' sums, `second` their compensations or
// errors (unused for naive sums).
static_assert(sizeof(NeumaierAccumulator) == 16 && offsetof(NeumaierAccumulator, sum) == 0 &&
              offsetof(NeumaierAccumulator, compensation) == 8);
static_assert(sizeof(ErrorFreeSum) == 16 && offsetof(ErrorFreeSum, sum) == 0 &&
              offsetof(ErrorFreeSum, error) == 8);

template <class V>
struct LaneSums {
    V first, second;
};

template <class V, class Sum>
TFIDF_INLINE LaneSums<V> load_sums(const Sum* sums, const std::int32_t* d) {
    LaneSums<V> s{};
    if constexpr (std::is_same_v<Sum, double>)
        s.first = lanes::generate<V>([&](int i) { return sums[d[i]]; });
    else
        lanes::load_two(reinterpret_cast<const double*>(sums), d, s.first, s.second);
    return s;
}

template <class V, class Sum>
TFIDF_INLINE void store_sums(Sum* sums, const std::int32_t* d, const LaneSums<V>& s) {
    if constexpr (std::is_same_v<Sum, double>)
        lanes::scatter(sums, d, s.first);
    else
        lanes::store_two(reinterpret_cast<double*>(sums), d, s.first, s.second);
}

// Bit i set where document d[i]'s sum holds zero.
template <class Sum, class V>
TFIDF_INLINE unsigned zero_bits(const LaneSums<V>& s) {
    const V zero = lanes::splat<V>(0.0);
    if constexpr (std::is_same_v<Sum, double>)
        return lanes::bits(lanes::eq(s.first, zero));
    else
        return lanes::bits(lanes::both(lanes::eq(s.first, zero), lanes::eq(s.second, zero)));
}

template <class Sum, class V>
TFIDF_INLINE void step(LaneSums<V>& s, const V& x) {
    if constexpr (std::is_same_v<Sum, double>)
        s.first = naive_step(s.first, x);
    else if constexpr (std::is_same_v<Sum, NeumaierAccumulator>)
        neumaier_step(s.first, s.second, x);
    else
        error_free_step(s.first, s.second, x);
}

// The lanes' sums; an exact pair's only where it stayed exact.
template <class Sum, class V>
TFIDF_INLINE V total(const LaneSums<V>& s) {
    if constexpr (std::is_same_v<Sum, double>)
        return s.first;
    else if constexpr (std::is_same_v<Sum, NeumaierAccumulator>)
        return neumaier_result(s.first, s.second);
    else
        return error_free_result(s.first, s.second);
}

// Feeds lane i of x to document d[i]'s sum; returns zero_bits from before.
template <class V, class Sum>
TFIDF_INLINE unsigned feed(Sum* sums, const std::int32_t* d, const V& x) {
    LaneSums<V> s = load_sums<V>(sums, d);
    const unsigned zero = zero_bits<Sum>(s);
    step<Sum>(s, x);
    store_sums(sums, d, s);
    return zero;
}

// The documents of postings p, p + 1, ..., lane 0 first, and the products of
// their values with the query value q.
template <class V>
struct LanePostings {
    std::int32_t doc[lanes::kWidth<V>];
    V product;
};

template <class V>
TFIDF_INLINE LanePostings<V> postings_at(PostingRecords post, std::int64_t p, const V& q) {
    LanePostings<V> lp;
    lanes::for_each_lane<V>([&](int i) { lp.doc[i] = post.doc(p + i); });
    lp.product = lanes::mul(lanes::generate<V>([&](int i) { return post.value(p + i); }), q);
    return lp;
}

#endif

// Feeds each product to the running sum of its document, whose entry starts
// fresh. A document is listed in `touched` whenever its sum holds zero before
// a product arrives: always on first touch, and again only where products
// cancelled, which repeats the same scoring. The list is grown before each
// term and written without a branch; no allocation happens between listing a
// document and changing its sum. A term's postings are distinct documents,
// so two consecutive postings can be fed side by side.
template <class Sum>
void accumulate_per_document(const InvertedIndex& inv, const SparseVector& query,
                             std::vector<Sum>& sums, BulkVector<std::int32_t>& touched) {
    Sum* sum = sums.data();
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const PostingRecords post = inv.records();
    for (std::uint64_t i = 0; i < query.size(); ++i) {
        const std::int32_t t = query.indices[i];
        const double qv = query.values[i];
        const std::int64_t begin = term_ptr[t], end = term_ptr[t + 1];
        std::size_t listed = touched.size();
        touched.resize(listed + static_cast<std::size_t>(end - begin));
        std::int32_t* list = touched.data();
        std::int64_t p = begin;
#if TFIDF_LANES_SSE2
        const lanes::Pair q = lanes::splat<lanes::Pair>(qv);
        for (; end - p >= 2; p += 2) {
            const LanePostings<lanes::Pair> two = postings_at(post, p, q);
            const unsigned zero = feed(sum, two.doc, two.product);
            list[listed] = two.doc[0];
            listed += zero & 1;
            list[listed] = two.doc[1];
            listed += zero >> 1;
        }
#endif
        for (; p < end; ++p) {
            const std::int32_t d = post.doc(p);
            Sum& s = sum[d];
            list[listed] = d;
            listed += holds_zero(s);
            feed(s, post.value(p) * qv);
        }
        touched.resize(listed);
    }
}

// Feeds each product to the per-call accumulator of its document, found
// through `slot`. With kOpen, a document without one is listed in `touched`,
// then given the next slot and a fresh accumulator; otherwise it is skipped.
template <bool kOpen, class Slots>
void accumulate_by_slot(const InvertedIndex& inv, const SparseVector& query, Slots& slots,
                        ScoreWorkspace& ws) {
    std::int32_t* slot = ws.slot.data();
    std::int32_t opened = 0;
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const PostingRecords post = inv.records();
    for (std::uint64_t i = 0; i < query.size(); ++i) {
        const std::int32_t t = query.indices[i];
        const double qv = query.values[i];
        for (std::int64_t p = term_ptr[t]; p < term_ptr[t + 1]; ++p) {
            const std::int32_t d = post.doc(p);
            std::int32_t s = slot[d];
            if (s < 0) {
                if constexpr (!kOpen) continue;
                ws.touched.push_back(d);
                s = opened++;
                slot[d] = s;
                slots.open();
            }
            slots.add(s, post.value(p) * qv);
        }
    }
}

// result[d] <- sum(d) / (norms[d] * qnorm) for every listed document whose
// norm is not zero; a document listed twice is scored twice alike.
template <class SumOf>
void score_listed(const BulkVector<std::int32_t>& touched, const double* norms, double qnorm,
                  double* result, SumOf&& sum_of) {
    for (const std::int32_t d : touched)
        if (norms[d] != 0.0) result[d] = sum_of(d) / (norms[d] * qnorm);
}

template <class Sum, class Lost>
void score_listed_one(std::int32_t d, const Sum* sums, const double* norms, double qnorm,
                      double* result, Lost& lost) {
    if (norms[d] == 0.0) return;
    double s;
    if constexpr (std::is_same_v<Sum, ErrorFreeSum>)
        s = sums[d].exact() ? sums[d].result() : lost(d);
    else
        s = total(sums[d]);
    result[d] = s / (norms[d] * qnorm);
}

// The same for documents whose running sum is a Sum of the workspace. Two
// listed documents are scored side by side, each lane computing exactly the
// scalar steps; a zero norm leaves +0.0, as the scalar loop does by writing
// nothing. Under the exact policy a lane whose pair did not stay exact falls
// back to `lost`.
template <class Sum, class Lost>
void score_sums(const BulkVector<std::int32_t>& touched, const Sum* sums, const double* norms,
                double qnorm, double* result, Lost&& lost) {
    const std::int32_t* list = touched.data();
    const std::size_t n = touched.size();
    std::size_t i = 0;
#if TFIDF_LANES_SSE2
    using lanes::Pair;
    const Pair q = lanes::splat<Pair>(qnorm);
    for (; n - i >= 2; i += 2) {
        const std::int32_t* d = list + i;
        const LaneSums<Pair> v = load_sums<Pair>(sums, d);
        // a NaN error marks a pair that did not stay exact
        if (std::is_same_v<Sum, ErrorFreeSum> && lanes::bits(lanes::is_nan(v.second)) != 0) {
            score_listed_one(d[0], sums, norms, qnorm, result, lost);
            score_listed_one(d[1], sums, norms, qnorm, result, lost);
            continue;
        }
        const Pair n_pair = lanes::generate<Pair>([&](int k) { return norms[d[k]]; });
        const Pair score = lanes::div(total<Sum>(v), lanes::mul(n_pair, q));
        lanes::scatter(result, d, lanes::both(lanes::nonzero(n_pair), score));
    }
#endif
    for (; i < n; ++i) score_listed_one(list[i], sums, norms, qnorm, result, lost);
}

// Dense queries, whose postings number half the documents or more, touch
// most documents: there no document is listed, and one sequential pass over
// all documents scores them and returns every sum to its fresh state.
// Untouched documents hold fresh sums, whose total is +0.0, and keep +0.0 as
// their score: +0.0 / (n * qnorm) is +0.0 too unless that product is zero or
// NaN. Where the index and query allow such a product, documents are marked as
// they are fed, and only marked ones are scored: a document is marked if and
// only if one of its products was fed.
//
// Postings of one term are fed a lane width at a time (two lanes of SSE2, and
// four of AVX on processors that have it, checked at run time), each lane
// performing the scalar steps. With kMarks, documents are marked as they are
// fed. Returns the first posting not fed.
#if TFIDF_LANES_SSE2
template <class V, bool kMarks, class Sum>
TFIDF_INLINE std::int64_t feed_lanes(PostingRecords post, std::int64_t p, std::int64_t end,
                                     double qv, Sum* sums, std::uint8_t* marked) {
    constexpr int kWidth = lanes::kWidth<V>;
    const V q = lanes::splat<V>(qv);
    for (; end - p >= kWidth; p += kWidth) {
        const LanePostings<V> fed = postings_at(post, p, q);
        feed(sums, fed.doc, fed.product);
        if constexpr (kMarks) lanes::for_each_lane<V>([&](int i) { marked[fed.doc[i]] = 1; });
    }
    return p;
}
#endif

#if TFIDF_LANES_AVX
using lanes::Quad;

// The AVX instances of the lane-width kernels are compiled for AVX alone and
// called only after has_avx().
template <bool kMarks, class Sum>
TFIDF_AVX std::int64_t feed_quads(PostingRecords post, std::int64_t p, std::int64_t end,
                                  double qv, Sum* sums, std::uint8_t* marked) {
    return feed_lanes<Quad, kMarks>(post, p, end, qv, sums, marked);
}

// The magnitudes of the products fed to unchecked pairs: the largest, the
// smallest nonzero one, and whether any was NaN, infinite or above 2^800.
struct ProductRange {
    static constexpr double kWild = 0x1p800;
    double largest = 0.0;
    double smallest_nonzero = std::numeric_limits<double>::infinity();
    bool wild = false;

    void track(double x) {
        const double m = std::fabs(x);
        largest = std::max(largest, m);
        if (m != 0.0) smallest_nonzero = std::min(smallest_nonzero, m);
        wild |= !(m <= kWild);
    }
};

template <bool kMarks>
TFIDF_AVX std::int64_t feed_quads_unchecked(PostingRecords post, std::int64_t p,
                                            std::int64_t end, double qv, ErrorFreeSum* pairs,
                                            std::uint8_t* marked, ProductRange& range) {
    const Quad q = lanes::splat<Quad>(qv);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d wild_limit = _mm256_set1_pd(ProductRange::kWild);
    __m256d largest = _mm256_set1_pd(range.largest);
    __m256d smallest = _mm256_set1_pd(range.smallest_nonzero);
    __m256d wild = zero;
    for (; end - p >= 4; p += 4) {
        const LanePostings<Quad> fed = postings_at(post, p, q);
        LaneSums<Quad> v = load_sums<Quad>(pairs, fed.doc);
        error_free_step_unchecked(v.first, v.second, fed.product);
        store_sums(pairs, fed.doc, v);
        const __m256d m = lanes::magnitude(fed.product).v;
        largest = _mm256_max_pd(largest, m);
        // a zero product counts as infinity for the smallest
        smallest = _mm256_min_pd(
            smallest, _mm256_or_pd(m, _mm256_and_pd(_mm256_cmp_pd(m, zero, _CMP_EQ_OQ), infinity)));
        wild = _mm256_or_pd(wild, _mm256_cmp_pd(m, wild_limit, _CMP_NLE_UQ));
        if constexpr (kMarks) lanes::for_each_lane<Quad>([&](int i) { marked[fed.doc[i]] = 1; });
    }
    double lane_largest[4], lane_smallest[4];
    _mm256_storeu_pd(lane_largest, largest);
    _mm256_storeu_pd(lane_smallest, smallest);
    for (int i = 0; i < 4; ++i) {
        range.largest = std::max(range.largest, lane_largest[i]);
        range.smallest_nonzero = std::min(range.smallest_nonzero, lane_smallest[i]);
    }
    range.wild |= _mm256_movemask_pd(wild) != 0;
    return p;
}

// Exact sums of a dense query with unchecked pairs, four postings at a time.
// Returns whether the products' range shows that every pair stayed exact, as
// the checked steps would have found; otherwise the sums are to be taken again
// with checked steps.
template <bool kMarks>
bool accumulate_dense_unchecked(const InvertedIndex& inv, const SparseVector& query,
                                ErrorFreeSum* pairs, std::uint8_t* marked) {
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const PostingRecords post = inv.records();
    ProductRange range;
    for (std::uint64_t i = 0; i < query.size(); ++i) {
        const std::int32_t t = query.indices[i];
        const double qv = query.values[i];
        const std::int64_t end = term_ptr[t + 1];
        std::int64_t p = feed_quads_unchecked<kMarks>(post, term_ptr[t], end, qv,
                                                      pairs, marked, range);
        for (; p < end; ++p) {
            const std::int32_t d = post.doc(p);
            const double x = post.value(p) * qv;
            pairs[d].add_unchecked(x);
            range.track(x);
            if constexpr (kMarks) marked[d] = 1;
        }
    }
    return exact_pairs_suffice(range.largest, range.smallest_nonzero, range.wild, query.size());
}
#endif

// Feeds every posting of the query's terms to its document's sum, marking
// the document where kMarks asks for it.
template <bool kMarks, class Sum>
void accumulate_dense(const InvertedIndex& inv, const SparseVector& query, Sum* sum,
                      std::uint8_t* marked) {
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const PostingRecords post = inv.records();
#if TFIDF_LANES_AVX
    const bool quads = has_avx();
#endif
    for (std::uint64_t i = 0; i < query.size(); ++i) {
        const std::int32_t t = query.indices[i];
        const double qv = query.values[i];
        const std::int64_t end = term_ptr[t + 1];
        std::int64_t p = term_ptr[t];
#if TFIDF_LANES_AVX
        if (quads) p = feed_quads<kMarks>(post, p, end, qv, sum, marked);
#endif
#if TFIDF_LANES_SSE2
        p = feed_lanes<lanes::Pair, kMarks>(post, p, end, qv, sum, marked);
#endif
        for (; p < end; ++p) {
            const std::int32_t d = post.doc(p);
            feed(sum[d], post.value(p) * qv);
            if constexpr (kMarks) marked[d] = 1;
        }
    }
}

// Scores document d after accumulate_dense and restores its entries; under
// the exact policy a sum that left the pair is handed to `lost` and keeps its
// state. Without marks every document is scored: an untouched one holds a
// fresh sum, whose total is +0.0.
template <bool kMarks, class Sum, class Lost>
void score_dense_one(std::uint64_t d, Sum* sums, std::uint8_t* marked, const double* norms,
                     double qnorm, double* result, Lost& lost) {
    if constexpr (kMarks) {
        const bool was_marked = marked[d] != 0;
        marked[d] = 0;
        if (!was_marked) return;  // untouched: a fresh sum and a +0.0 score
    }
    double s;
    if constexpr (std::is_same_v<Sum, ErrorFreeSum>) {
        if (!sums[d].exact()) {
            lost(d);
            return;
        }
        s = sums[d].result();
    } else {
        s = total(sums[d]);
    }
    sums[d] = Sum{};
    result[d] = norms[d] != 0.0 ? s / (norms[d] * qnorm) : 0.0;
}

#if TFIDF_LANES_SSE2
// Documents d, d + 1, ... a lane width at a time, each lane computing the
// scalar steps of score_dense_one (the division dominates, and the four lanes
// of AVX divide at nearly the rate of two). Returns the first document not
// scored.
template <class V, bool kMarks, class Sum, class Lost>
TFIDF_INLINE std::uint64_t score_dense_lanes(std::uint64_t d, std::uint64_t n_docs, Sum* sums,
                                             std::uint8_t* marked, const double* norms,
                                             double qnorm, double* result, Lost& lost) {
    constexpr int kWidth = lanes::kWidth<V>;
    const V q = lanes::splat<V>(qnorm);
    const V zero = lanes::splat<V>(0.0);
    for (; n_docs - d >= kWidth; d += kWidth) {
        V s;
        if constexpr (std::is_same_v<Sum, double>) {
            s = lanes::load<V>(sums + d);
            if (sums != result) lanes::store(sums + d, zero);
        } else {
            std::int32_t docs[kWidth];
            lanes::for_each_lane<V>([&](int i) { docs[i] = static_cast<std::int32_t>(d) + i; });
            const LaneSums<V> v = load_sums<V>(sums, docs);
            // a NaN error marks a pair that did not stay exact
            if (std::is_same_v<Sum, ErrorFreeSum> && lanes::bits(lanes::is_nan(v.second)) != 0) {
                for (std::uint64_t k = d; k < d + kWidth; ++k)
                    score_dense_one<kMarks>(k, sums, marked, norms, qnorm, result, lost);
                continue;
            }
            s = total<Sum>(v);
            store_sums(sums, docs, LaneSums<V>{zero, zero});
        }
        const V n = lanes::load<V>(norms + d);
        const V score = lanes::div(s, lanes::mul(n, q));
        V keep = lanes::nonzero(n);
        if constexpr (kMarks) {
            keep = lanes::both(keep, lanes::flags_set<V>(marked + d));
            std::memset(marked + d, 0, kWidth);
        }
        lanes::store(result + d, lanes::both(keep, score));
    }
    return d;
}

#endif

#if TFIDF_LANES_AVX
template <bool kMarks, class Sum, class Lost>
TFIDF_AVX std::uint64_t score_dense_quads(std::uint64_t n_docs, Sum* sums, std::uint8_t* marked,
                                          const double* norms, double qnorm, double* result,
                                          Lost& lost) {
    return score_dense_lanes<Quad, kMarks>(0, n_docs, sums, marked, norms, qnorm, result, lost);
}
#endif

template <bool kMarks, class Sum, class Lost>
void score_dense(std::uint64_t n_docs, Sum* sums, std::uint8_t* marked, const double* norms,
                 double qnorm, double* result, Lost&& lost) {
    std::uint64_t d = 0;
#if TFIDF_LANES_AVX
    if (has_avx()) d = score_dense_quads<kMarks>(n_docs, sums, marked, norms, qnorm, result, lost);
#endif
#if TFIDF_LANES_SSE2
    d = score_dense_lanes<lanes::Pair, kMarks>(d, n_docs, sums, marked, norms, qnorm, result, lost);
#endif
    for (; d < n_docs; ++d) score_dense_one<kMarks>(d, sums, marked, norms, qnorm, result, lost);
}

}  // namespace

// Clears what the previous call listed.
void NativeIndex::reset_workspace() {
    ScoreWorkspace& ws = workspace_;
    auto reset = [&](auto& entries, const auto& fresh) {
        if (entries.empty()) return;
        for (const std::int32_t d : ws.touched) entries[static_cast<std::uint64_t>(d)] = fresh;
    };
    reset(ws.acc, 0.0);
    reset(ws.compensated, NeumaierAccumulator{});
    reset(ws.exact, ErrorFreeSum{});
    reset(ws.slot, -1);
    ws.touched.clear();
    const std::uint64_t room = static_cast<std::uint64_t>(storage_->n_docs) / 8 + 16;
    if (ws.touched.capacity() < room) ws.touched.reserve(room);
}

// Restores every entry of the workspace, whatever was listed.
void NativeIndex::clear_workspace() noexcept {
    ScoreWorkspace& ws = workspace_;
    std::fill(ws.acc.begin(), ws.acc.end(), 0.0);
    std::fill(ws.compensated.begin(), ws.compensated.end(), NeumaierAccumulator{});
    std::fill(ws.exact.begin(), ws.exact.end(), ErrorFreeSum{});
    std::fill(ws.slot.begin(), ws.slot.end(), -1);
    std::fill(ws.marked.begin(), ws.marked.end(), std::uint8_t{0});
    ws.touched.clear();
}

// Whether a document could score +0.0 / (norm * qnorm) other than +0.0: only
// where that product is zero or NaN, which the smallest nonzero norm and the
// NaN norms of the index settle for every document at once (rounding is
// monotonic, so no larger norm gives a smaller product).
bool NativeIndex::untouched_may_differ(double qnorm) const {
    return std::isnan(qnorm) || has_nan_norm_ || !(smallest_norm_ * qnorm > 0.0);
}

template <bool kMarks, class Sum>
void NativeIndex::accumulate_dense_sums(const SparseVector& query, Sum* sums,
                                        std::uint8_t* marked) {
    const InvertedIndex& inverted = storage_->inverted;
#if TFIDF_LANES_AVX
    const std::int32_t n_docs = storage_->n_docs;
#endif
#if TFIDF_LANES_AVX
    if constexpr (std::is_same_v<Sum, ErrorFreeSum>) {
        if (has_avx()) {
            if (accumulate_dense_unchecked<kMarks>(inverted, query, sums, marked)) return;
            // a pair may have lost exactness unseen: every sum starts again
            std::fill(sums, sums + n_docs, ErrorFreeSum{});
            if constexpr (kMarks) std::fill(marked, marked + n_docs, std::uint8_t{0});
        }
    }
#endif
    accumulate_dense<kMarks>(inverted, query, sums, marked);
}

void NativeIndex::score_taat(const SparseVector& query, double qnorm,
                             std::vector<double>& result) {
    if (query.size() == 0 || qnorm == 0.0) return;
    reset_workspace();
    ScoreWorkspace& ws = workspace_;
    const InvertedIndex& inverted = storage_->inverted;
    const std::uint64_t n = static_cast<std::uint64_t>(storage_->n_docs);
    const double* norms = norms_.data();
    double* out = result.data();
    std::uint64_t postings = 0;
    for (const std::int32_t t : query.indices)
        postings += static_cast<std::uint64_t>(inverted.term_ptr[t + 1] - inverted.term_ptr[t]);
    const bool dense = 2 * postings >= n;
    const bool marks = dense && untouched_may_differ(qnorm);
    if (marks) size_per_document(ws.marked, n, std::uint8_t{0});
    auto run_dense = [&](auto* sums, auto&& lost) {
        if (marks) {
            accumulate_dense_sums<true>(query, sums, ws.marked.data());
            score_dense<true>(n, sums, ws.marked.data(), norms, qnorm, out, lost);
        } else {
            accumulate_dense_sums<false>(query, sums, nullptr);
            score_dense<false>(n, sums, nullptr, norms, qnorm, out, lost);
        }
    };

    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        if constexpr (std::is_same_v<Acc, NeumaierAccumulator>) {
            size_per_document(ws.compensated, n, NeumaierAccumulator{});
            if (dense) {
                run_dense(ws.compensated.data(), nullptr);
            } else {
                accumulate_per_document(inverted, query, ws.compensated, ws.touched);
                score_sums(ws.touched, ws.compensated.data(), norms, qnorm, out, nullptr);
            }
        } else if constexpr (std::is_same_v<Acc, ExactAccumulator>) {
            size_per_document(ws.exact, n, ErrorFreeSum{});
            if (dense) {
                // The sums that left the pair keep their state and are listed,
                // for the pass below and for the next call's reset. Listing
                // may fail for memory, mid-pass: then everything is cleared.
                ClearOnExit clear([this] { clear_workspace(); });
                run_dense(ws.exact.data(), [&](std::uint64_t d) {
                    ws.touched.push_back(static_cast<std::int32_t>(d));
                });
                clear.disarm();
            } else {
                accumulate_per_document(inverted, query, ws.exact, ws.touched);
            }
            // The sums that left the exact pair are taken again, from the same
            // products in the same order, by ExactAccumulator.
            AccumulatorSlots<ExactAccumulator> lost;
            std::int32_t n_lost = 0;
            for (const std::int32_t d : ws.touched) {
                if (ws.exact[d].exact() || (!ws.slot.empty() && ws.slot[d] >= 0)) continue;
                size_per_document(ws.slot, n, -1);
                ws.slot[d] = n_lost++;
                lost.open();
            }
            if (n_lost > 0) accumulate_by_slot<false>(inverted, query, lost, ws);
            auto lost_sum = [&](std::int32_t d) { return lost.result(ws.slot[d]); };
            if (dense)
                score_listed(ws.touched, norms, qnorm, out, lost_sum);
            else
                score_sums(ws.touched, ws.exact.data(), norms, qnorm, out, lost_sum);
        } else if (!sums_as_naive<Acc>(query.size())) {  // pairwise, a block or more per document
            size_per_document(ws.slot, n, -1);
            PairwiseSlots slots;
            accumulate_by_slot<true>(inverted, query, slots, ws);
            score_listed(ws.touched, norms, qnorm, out,
                         [&](std::int32_t d) { return slots.result(ws.slot[d]); });
        } else if (dense) {
            // naive, and pairwise sums that sums_as_naive allows;
            // without marks the result array itself holds the running sums
            if (marks) size_per_document(ws.acc, n, 0.0);
            run_dense(marks ? ws.acc.data() : out, nullptr);
        } else {
            size_per_document(ws.acc, n, 0.0);
            accumulate_per_document(inverted, query, ws.acc, ws.touched);
            score_sums(ws.touched, ws.acc.data(), norms, qnorm, out, nullptr);
        }
    });
}

}  // namespace tfidf
