// Term-at-a-time scoring: the postings of each query term in turn, each
// product fed to its document's running sum, then the touched documents
// scored. Sparse queries list the documents they touch; dense ones sweep all
// documents once at the end.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
// The same steps for the running sums of two different documents at once,
// one per lane: each lane performs exactly the scalar step, so each
// document's sum takes the same bits. Each returns the holds_zero flags from
// before the product, document d0 in bit 0.
using lanes::Pair;

__m128d load_pair(const double* a, const double* b) {
    return _mm_loadh_pd(_mm_load_sd(a), b);
}
// The values of postings p and p + 1, lane 0 first.
TFIDF_INLINE __m128d value_pair(PostingRecords post, std::int64_t p) {
    return _mm_set_pd(post.value(p + 1), post.value(p));
}
void store_pair(double* a, double* b, __m128d v) {
    _mm_store_sd(a, v);
    _mm_storeh_pd(b, v);
}

TFIDF_INLINE int feed_pair(double* sums, std::int32_t d0, std::int32_t d1, __m128d x) {
    const __m128d s = load_pair(sums + d0, sums + d1);
    const int zero = _mm_movemask_pd(_mm_cmpeq_pd(s, _mm_setzero_pd()));
    store_pair(sums + d0, sums + d1, naive_step(Pair{s}, Pair{x}).v);
    return zero;
}

// Each document's state is two adjacent doubles (sum first); the lanes hold
// the first of both documents, then the second of both.
static_assert(sizeof(NeumaierAccumulator) == 16 && offsetof(NeumaierAccumulator, sum) == 0 &&
              offsetof(NeumaierAccumulator, compensation) == 8);
static_assert(sizeof(ErrorFreeSum) == 16 && offsetof(ErrorFreeSum, sum) == 0 &&
              offsetof(ErrorFreeSum, error) == 8);
struct StatePair {
    __m128d first, second;
};
template <class State>
StatePair load_states(State* states, std::int32_t d0, std::int32_t d1) {
    const __m128d a = _mm_loadu_pd(reinterpret_cast<const double*>(states + d0));
    const __m128d b = _mm_loadu_pd(reinterpret_cast<const double*>(states + d1));
    return {_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b)};
}
template <class State>
void store_states(State* states, std::int32_t d0, std::int32_t d1, StatePair v) {
    _mm_storeu_pd(reinterpret_cast<double*>(states + d0), _mm_unpacklo_pd(v.first, v.second));
    _mm_storeu_pd(reinterpret_cast<double*>(states + d1), _mm_unpackhi_pd(v.first, v.second));
}
int both_zero(StatePair v) {
    const __m128d zero = _mm_setzero_pd();
    return _mm_movemask_pd(_mm_and_pd(_mm_cmpeq_pd(v.first, zero), _mm_cmpeq_pd(v.second, zero)));
}

TFIDF_INLINE int feed_pair(NeumaierAccumulator* accs, std::int32_t d0, std::int32_t d1, __m128d x) {
    const StatePair v = load_states(accs, d0, d1);
    const int zero = both_zero(v);
    Pair sum{v.first}, compensation{v.second};
    neumaier_step(sum, compensation, Pair{x});
    store_states(accs, d0, d1, StatePair{sum.v, compensation.v});
    return zero;
}

TFIDF_INLINE int feed_pair(ErrorFreeSum* pairs, std::int32_t d0, std::int32_t d1, __m128d x) {
    const StatePair v = load_states(pairs, d0, d1);
    const int zero = both_zero(v);
    Pair sum{v.first}, error{v.second};
    error_free_step(sum, error, Pair{x});
    store_states(pairs, d0, d1, StatePair{sum.v, error.v});
    return zero;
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
        const __m128d qv_pair = _mm_set1_pd(qv);
        for (; end - p >= 2; p += 2) {
            const std::int32_t d0 = post.doc(p), d1 = post.doc(p + 1);
            const int zero = feed_pair(sum, d0, d1, _mm_mul_pd(value_pair(post, p), qv_pair));
            list[listed] = d0;
            listed += static_cast<std::size_t>(zero & 1);
            list[listed] = d1;
            listed += static_cast<std::size_t>(zero >> 1);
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
    const __m128d q = _mm_set1_pd(qnorm);
    for (; n - i >= 2; i += 2) {
        const std::int32_t d0 = list[i], d1 = list[i + 1];
        __m128d s;
        if constexpr (std::is_same_v<Sum, double>) {
            s = load_pair(sums + d0, sums + d1);
        } else {
            const StatePair v = load_states(sums, d0, d1);
            if constexpr (std::is_same_v<Sum, NeumaierAccumulator>) {
                s = neumaier_result(Pair{v.first}, Pair{v.second}).v;
            } else {
                // a NaN error marks a pair that did not stay exact
                if (_mm_movemask_pd(_mm_cmpunord_pd(v.second, v.second)) != 0) {
                    score_listed_one(d0, sums, norms, qnorm, result, lost);
                    score_listed_one(d1, sums, norms, qnorm, result, lost);
                    continue;
                }
                s = error_free_result(Pair{v.first}, Pair{v.second}).v;
            }
        }
        const __m128d n_pair = load_pair(norms + d0, norms + d1);
        const __m128d score = _mm_div_pd(s, _mm_mul_pd(n_pair, q));
        const __m128d nonzero = _mm_cmpneq_pd(n_pair, _mm_setzero_pd());  // true for NaN
        store_pair(result + d0, result + d1, _mm_and_pd(nonzero, score));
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
#if TFIDF_LANES_AVX
// Four postings of one term at a time, one per lane of 256-bit AVX registers,
// on processors that have AVX (checked at run time): each lane performs the
// scalar steps, as the SSE2 pairs do. Returns the first posting not fed. The
// selects are bit masks: the compiler may turn a blend into branches.
using lanes::Quad;

// The values of postings p .. p + 3, lane 0 first.
TFIDF_AVX_INLINE __m256d value_quad(PostingRecords post, std::int64_t p) {
    return _mm256_set_pd(post.value(p + 3), post.value(p + 2), post.value(p + 1), post.value(p));
}

// Document states of two doubles; the lanes hold the first of all four
// documents, then the second.
struct StateQuad {
    __m256d first, second;
};
template <class State>
TFIDF_AVX_INLINE const double* state_at(const State* states, std::int32_t d) {
    return reinterpret_cast<const double*>(states + d);
}
template <class State>
TFIDF_AVX_INLINE double* state_at(State* states, std::int32_t d) {
    return reinterpret_cast<double*>(states + d);
}
template <class State>
TFIDF_AVX_INLINE StateQuad load_quad(State* states, const std::int32_t* d) {
    const __m256d a =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(state_at(states, d[0]))),
                             _mm_loadu_pd(state_at(states, d[2])), 1);
    const __m256d b =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(state_at(states, d[1]))),
                             _mm_loadu_pd(state_at(states, d[3])), 1);
    return {_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b)};
}
template <class State>
TFIDF_AVX_INLINE void store_quad(State* states, const std::int32_t* d, StateQuad v) {
    const __m256d a = _mm256_unpacklo_pd(v.first, v.second);
    const __m256d b = _mm256_unpackhi_pd(v.first, v.second);
    _mm_storeu_pd(state_at(states, d[0]), _mm256_castpd256_pd128(a));
    _mm_storeu_pd(state_at(states, d[1]), _mm256_castpd256_pd128(b));
    _mm_storeu_pd(state_at(states, d[2]), _mm256_extractf128_pd(a, 1));
    _mm_storeu_pd(state_at(states, d[3]), _mm256_extractf128_pd(b, 1));
}

// The naive step, x + sum, for four documents.
TFIDF_AVX_INLINE void feed_quad(double* sums, const std::int32_t* d, __m256d x) {
    const __m256d s = _mm256_set_pd(sums[d[3]], sums[d[2]], sums[d[1]], sums[d[0]]);
    const __m256d t = naive_step(Quad{s}, Quad{x}).v;
    const __m128d low = _mm256_castpd256_pd128(t), high = _mm256_extractf128_pd(t, 1);
    _mm_store_sd(sums + d[0], low);
    _mm_storeh_pd(sums + d[1], low);
    _mm_store_sd(sums + d[2], high);
    _mm_storeh_pd(sums + d[3], high);
}

TFIDF_AVX_INLINE void feed_quad(NeumaierAccumulator* accs, const std::int32_t* d, __m256d x) {
    const StateQuad v = load_quad(accs, d);
    Quad sum{v.first}, compensation{v.second};
    neumaier_step(sum, compensation, Quad{x});
    store_quad(accs, d, StateQuad{sum.v, compensation.v});
}

TFIDF_AVX_INLINE void feed_quad(ErrorFreeSum* pairs, const std::int32_t* d, __m256d x) {
    const StateQuad v = load_quad(pairs, d);
    Quad sum{v.first}, error{v.second};
    error_free_step(sum, error, Quad{x});
    store_quad(pairs, d, StateQuad{sum.v, error.v});
}

// With kMarks, documents are marked as they are fed.
template <bool kMarks, class Sum>
TFIDF_AVX std::int64_t feed_quads(PostingRecords post, std::int64_t p, std::int64_t end,
                                  double qv, Sum* sum, std::uint8_t* marked) {
    const __m256d qv_quad = _mm256_set1_pd(qv);
    for (; end - p >= 4; p += 4) {
        const std::int32_t d[4] = {post.doc(p), post.doc(p + 1), post.doc(p + 2), post.doc(p + 3)};
        feed_quad(sum, d, _mm256_mul_pd(value_quad(post, p), qv_quad));
        if constexpr (kMarks) {
            marked[d[0]] = 1;
            marked[d[1]] = 1;
            marked[d[2]] = 1;
            marked[d[3]] = 1;
        }
    }
    return p;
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
    const __m256d qv_quad = _mm256_set1_pd(qv);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d wild_limit = _mm256_set1_pd(ProductRange::kWild);
    __m256d largest = _mm256_set1_pd(range.largest);
    __m256d smallest = _mm256_set1_pd(range.smallest_nonzero);
    __m256d wild = zero;
    for (; end - p >= 4; p += 4) {
        const std::int32_t d[4] = {post.doc(p), post.doc(p + 1), post.doc(p + 2), post.doc(p + 3)};
        const __m256d x = _mm256_mul_pd(value_quad(post, p), qv_quad);
        const StateQuad v = load_quad(pairs, d);
        Quad sum{v.first}, error{v.second};
        error_free_step_unchecked(sum, error, Quad{x});
        store_quad(pairs, d, StateQuad{sum.v, error.v});
        const __m256d m = lanes::magnitude(Quad{x}).v;
        largest = _mm256_max_pd(largest, m);
        // a zero product counts as infinity for the smallest
        smallest = _mm256_min_pd(
            smallest, _mm256_or_pd(m, _mm256_and_pd(_mm256_cmp_pd(m, zero, _CMP_EQ_OQ), infinity)));
        wild = _mm256_or_pd(wild, _mm256_cmp_pd(m, wild_limit, _CMP_NLE_UQ));
        if constexpr (kMarks) {
            marked[d[0]] = 1;
            marked[d[1]] = 1;
            marked[d[2]] = 1;
            marked[d[3]] = 1;
        }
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
        const __m128d qv_pair = _mm_set1_pd(qv);
        for (; end - p >= 2; p += 2) {
            const std::int32_t d0 = post.doc(p), d1 = post.doc(p + 1);
            feed_pair(sum, d0, d1, _mm_mul_pd(value_pair(post, p), qv_pair));
            if constexpr (kMarks) {
                marked[d0] = 1;
                marked[d1] = 1;
            }
        }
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

#if TFIDF_LANES_AVX
// Four documents at a time on processors that have AVX, each lane computing
// the scalar steps of score_dense_one (the division dominates, and four lanes
// divide at nearly the rate of two). Returns the first document not scored.
template <bool kMarks, class Sum, class Lost>
TFIDF_AVX std::uint64_t score_dense_quads(std::uint64_t n_docs, Sum* sums, std::uint8_t* marked,
                                          const double* norms, double qnorm, double* result,
                                          Lost& lost) {
    const __m256d q = _mm256_set1_pd(qnorm);
    const __m256d zero = _mm256_setzero_pd();
    std::uint64_t d = 0;
    for (; n_docs - d >= 4; d += 4) {
        __m256d s;
        if constexpr (std::is_same_v<Sum, double>) {
            s = _mm256_loadu_pd(sums + d);
            if (sums != result) _mm256_storeu_pd(sums + d, zero);
        } else {
            const std::int32_t first = static_cast<std::int32_t>(d);
            const std::int32_t docs[4] = {first, first + 1, first + 2, first + 3};
            const StateQuad v = load_quad(sums, docs);
            if constexpr (std::is_same_v<Sum, NeumaierAccumulator>) {
                s = neumaier_result(Quad{v.first}, Quad{v.second}).v;
            } else {
                if (_mm256_movemask_pd(_mm256_cmp_pd(v.second, v.second, _CMP_UNORD_Q)) != 0) {
                    for (std::uint64_t k = d; k < d + 4; ++k)
                        score_dense_one<kMarks>(k, sums, marked, norms, qnorm, result, lost);
                    continue;
                }
                s = error_free_result(Quad{v.first}, Quad{v.second}).v;
            }
            store_quad(sums, docs, StateQuad{zero, zero});
        }
        const __m256d n = _mm256_loadu_pd(norms + d);
        const __m256d score = _mm256_div_pd(s, _mm256_mul_pd(n, q));
        __m256d keep = _mm256_cmp_pd(n, zero, _CMP_NEQ_UQ);  // true for NaN
        if constexpr (kMarks) {
            keep = _mm256_and_pd(keep, _mm256_castsi256_pd(_mm256_set_epi64x(
                                           -static_cast<std::int64_t>(marked[d + 3] != 0),
                                           -static_cast<std::int64_t>(marked[d + 2] != 0),
                                           -static_cast<std::int64_t>(marked[d + 1] != 0),
                                           -static_cast<std::int64_t>(marked[d] != 0))));
            for (std::uint64_t k = d; k < d + 4; ++k) marked[k] = 0;
        }
        _mm256_storeu_pd(result + d, _mm256_and_pd(keep, score));
    }
    return d;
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
    const __m128d q = _mm_set1_pd(qnorm);
    const __m128d zero = _mm_setzero_pd();
    for (; n_docs - d >= 2; d += 2) {
        __m128d s;
        if constexpr (std::is_same_v<Sum, double>) {
            s = _mm_loadu_pd(sums + d);
            if (sums != result) _mm_storeu_pd(sums + d, zero);
        } else {
            const StatePair v = load_states(sums, d, d + 1);
            if constexpr (std::is_same_v<Sum, NeumaierAccumulator>) {
                s = neumaier_result(Pair{v.first}, Pair{v.second}).v;
            } else {
                if (_mm_movemask_pd(_mm_cmpunord_pd(v.second, v.second)) != 0) {
                    score_dense_one<kMarks>(d, sums, marked, norms, qnorm, result, lost);
                    score_dense_one<kMarks>(d + 1, sums, marked, norms, qnorm, result, lost);
                    continue;
                }
                s = error_free_result(Pair{v.first}, Pair{v.second}).v;
            }
            store_states(sums, d, d + 1, StatePair{zero, zero});
        }
        const __m128d n = _mm_loadu_pd(norms + d);
        const __m128d score = _mm_div_pd(s, _mm_mul_pd(n, q));
        __m128d keep = _mm_cmpneq_pd(n, zero);  // true for NaN
        if constexpr (kMarks) {
            keep = _mm_and_pd(keep, _mm_castsi128_pd(_mm_set_epi64x(
                                        -static_cast<std::int64_t>(marked[d + 1] != 0),
                                        -static_cast<std::int64_t>(marked[d] != 0))));
            marked[d] = 0;
            marked[d + 1] = 0;
        }
        _mm_storeu_pd(result + d, _mm_and_pd(keep, score));
    }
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
