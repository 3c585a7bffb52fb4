#include "index/index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "index/policy_sums.hpp"
#include "reduce/sparse.hpp"
#include "tfidf/errors.hpp"

namespace tfidf {

namespace {

constexpr const char* kNotCanonicalMatrix =
    "the CSR matrix is not canonical: indices must be strictly ascending within each row and "
    "lie in [0, n_terms)";
constexpr const char* kNotCanonicalQuery =
    "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)";

constexpr std::uint64_t kPairwiseBlock = PairwiseAccumulator::kBlock;

// Rows are copied and checked in groups of about this many entries, which
// stay in the first-level cache between the copy and the checks.
constexpr std::int64_t kRowGroupEntries = 2048;

// Document-at-a-time scoring reads the start of every row; rows this far
// ahead are requested early, since the hardware cannot foresee where the
// rows of variable length begin.
constexpr std::int32_t kDaatPrefetchRows = 16;
// The term table of document-at-a-time scoring may always have this many
// entries, and two per document beyond.
constexpr std::uint64_t kDaatTableMinimum = std::uint64_t{1} << 16;

constexpr std::int64_t kPlacePrefetch = 16;

inline void prefetch_for_write(void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// Calls f with the tag of the accumulator that sums at most max_terms terms
// under Acc with Acc's exact bits. Fewer terms than one pairwise block never
// complete a block: the pairwise result is then block_sum + (+0.0), and
// block_sum is the left-to-right sum from +0.0, which is never -0.0, so the
// naive accumulator gives the same bits without initialising the 1 KiB level
// state of the pairwise one.
template <class Acc, class F>
decltype(auto) with_accumulator_for(std::uint64_t max_terms, F&& f) {
    if constexpr (std::is_same_v<Acc, PairwiseAccumulator>) {
        if (max_terms < kPairwiseBlock) return f(AccumulatorTag<NaiveAccumulator>{});
    }
    return f(AccumulatorTag<Acc>{});
}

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

// The running sum of one document during term-at-a-time scoring.
bool holds_zero(double sum) { return sum == 0.0; }
bool holds_zero(const NeumaierAccumulator& acc) {
    return (acc.sum == 0.0) & (acc.compensation == 0.0);
}
bool holds_zero(const ErrorFreeSum& sum) { return sum.holds_zero(); }
void feed(double& sum, double x) { sum = x + sum; }
void feed(NeumaierAccumulator& sum, double x) { neumaier_add(sum, x); }
template <class Sum>
void feed(Sum& sum, double x) {
    sum.add(x);
}

// Feeds each product to the running sum of its document, whose entry starts
// fresh. A document is listed in `touched` whenever its sum holds zero before
// a product arrives: always on first touch, and again only where products
// cancelled, which repeats the same scoring. The list is grown before each
// term and written without a branch; no allocation happens between listing a
// document and changing its sum.
template <class Sum>
void accumulate_per_document(const InvertedIndex& inv, const SparseVector& query,
                             std::vector<Sum>& sums, BulkVector<std::int32_t>& touched) {
    Sum* sum = sums.data();
    const std::int64_t* term_ptr = inv.term_ptr.data();
    const std::int32_t* post_docs = inv.post_docs.data();
    const double* post_values = inv.post_values.data();
    for (std::uint64_t i = 0; i < query.size(); ++i) {
        const std::int32_t t = query.indices[i];
        const double qv = query.values[i];
        const std::int64_t begin = term_ptr[t], end = term_ptr[t + 1];
        std::size_t listed = touched.size();
        touched.resize(listed + static_cast<std::size_t>(end - begin));
        std::int32_t* list = touched.data();
        for (std::int64_t p = begin; p < end; ++p) {
            const std::int32_t d = post_docs[p];
            Sum& s = sum[d];
            list[listed] = d;
            listed += holds_zero(s);
            feed(s, post_values[p] * qv);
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
    const std::int32_t* post_docs = inv.post_docs.data();
    const double* post_values = inv.post_values.data();
    for (std::uint64_t i = 0; i < query.size(); ++i) {
        const std::int32_t t = query.indices[i];
        const double qv = query.values[i];
        for (std::int64_t p = term_ptr[t]; p < term_ptr[t + 1]; ++p) {
            const std::int32_t d = post_docs[p];
            std::int32_t s = slot[d];
            if (s < 0) {
                if constexpr (!kOpen) continue;
                ws.touched.push_back(d);
                s = opened++;
                slot[d] = s;
                slots.open();
            }
            slots.add(s, post_values[p] * qv);
        }
    }
}

}  // namespace

NativeIndex::NativeIndex(ArrayView<std::int64_t> indptr, ArrayView<std::int32_t> indices,
                         ArrayView<double> values, std::int32_t n_docs, std::int32_t n_terms,
                         std::int32_t reduction)
    : n_docs_(n_docs), n_terms_(n_terms), reduction_(check_reduction_policy(reduction)) {
    check_shapes(indptr.size, indices.size, values.size);
    copy_offsets(indptr, values.size);
    copy_rows(indices, values);
    place_postings();
}

void NativeIndex::check_shapes(std::uint64_t indptr_size, std::uint64_t indices_size,
                               std::uint64_t values_size) const {
    if (n_docs_ < 0 || n_terms_ < 0)
        throw InvalidArgument("n_docs and n_terms must be non-negative");
    if (indptr_size != static_cast<std::uint64_t>(n_docs_) + 1)
        throw InvalidArgument("indptr must have length n_docs + 1");
    if (indices_size != values_size)
        throw InvalidArgument("indices and values must be the same length");
}

// Copies the row offsets and settles them before any column index is read,
// so that every row range read afterwards lies inside the arrays. The checks
// read the copy: a caller's array could change under a later read.
void NativeIndex::copy_offsets(ArrayView<std::int64_t> indptr, std::uint64_t nnz) {
    indptr_.assign(indptr.begin(), indptr.end());
    const std::int64_t* ptr = indptr_.data();
    const std::uint64_t n_rows = static_cast<std::uint64_t>(n_docs_);
    const std::int64_t last = ptr[n_rows];
    if (ptr[0] != 0 || last < 0 || static_cast<std::uint64_t>(last) != nnz)
        throw InvalidArgument(kNotCanonicalMatrix);
    bool ascending = true;
    for (std::uint64_t r = 0; r < n_rows; ++r) ascending &= ptr[r] <= ptr[r + 1];
    if (!ascending) throw InvalidArgument(kNotCanonicalMatrix);
}

// One pass over the entries, a group of rows at a time: the group is copied,
// then, while it is in cache, each row's columns are checked and counted by
// term and its norm is taken from the copied values. The counts of column t
// go to term_ptr[t + 2], ready for place_postings.
void NativeIndex::copy_rows(ArrayView<std::int32_t> indices, ArrayView<double> values) {
    const std::uint64_t nnz = values.size;
    const std::uint64_t n_rows = static_cast<std::uint64_t>(n_docs_);
    indices_.resize(nnz);
    values_.resize(nnz);
    norms_.resize(n_rows);
    BulkVector<std::int64_t>& counts = inverted_.term_ptr;
    counts.assign(static_cast<std::uint64_t>(n_terms_) + 2, 0);

    const std::int64_t* ptr = indptr_.data();
    std::int32_t* col = indices_.data();
    double* val = values_.data();
    std::int64_t* count = counts.data() + 2;
    double* norms = norms_.data();
    const std::int32_t n_terms = n_terms_;
    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        std::uint64_t r = 0;
        while (r < n_rows) {
            const std::int64_t begin = ptr[r];
            std::uint64_t end_row = r + 1;
            while (end_row < n_rows && ptr[end_row + 1] - begin <= kRowGroupEntries) ++end_row;
            const std::uint64_t first = static_cast<std::uint64_t>(begin);
            const std::uint64_t count_in_group = static_cast<std::uint64_t>(ptr[end_row] - begin);
            std::memcpy(col + first, indices.data + first, count_in_group * sizeof(std::int32_t));
            std::memcpy(val + first, values.data + first, count_in_group * sizeof(double));
            for (; r < end_row; ++r) {
                const std::int64_t row_begin = ptr[r], row_end = ptr[r + 1];
                std::int32_t previous = -1;  // below every valid column
                for (std::int64_t k = row_begin; k < row_end; ++k) {
                    const std::int32_t c = col[k];
                    if (c <= previous || c >= n_terms) throw InvalidArgument(kNotCanonicalMatrix);
                    ++count[c];
                    previous = c;
                }
                const double* v = val + row_begin;
                norms[r] = std::sqrt(policy_sum_of<Acc>(
                    static_cast<std::uint64_t>(row_end - row_begin),
                    [v](std::uint64_t k) { return v[k] * v[k]; }));
            }
        }
    });
}

// The second half of the counting sort: running sums turn the counts into
// each term's first position, then every entry, document by document, goes
// to its term's next free position, so each term lists its documents in
// ascending order. term_ptr[t + 1] serves as term t's cursor and ends as its
// end, which is term t + 1's start.
void NativeIndex::place_postings() {
    InvertedIndex& inv = inverted_;
    inv.n_docs = n_docs_;
    inv.n_terms = n_terms_;
    const std::uint64_t n_cols = static_cast<std::uint64_t>(n_terms_);
    const std::uint64_t nnz = values_.size();
    std::int64_t* term_ptr = inv.term_ptr.data();
    for (std::uint64_t t = 1; t <= n_cols; ++t) term_ptr[t + 1] += term_ptr[t];

    inv.post_docs.resize(nnz);
    inv.post_values.resize(nnz);
    std::int32_t* post_docs = inv.post_docs.data();
    double* post_values = inv.post_values.data();
    std::int64_t* cursor = term_ptr + 1;
    const std::int64_t* ptr = indptr_.data();
    const std::int32_t* col = indices_.data();
    const double* val = values_.data();
    const std::int64_t n_entries = static_cast<std::int64_t>(nnz);
    for (std::int32_t d = 0; d < n_docs_; ++d) {
        const std::int64_t end = ptr[d + 1];
        for (std::int64_t k = ptr[d]; k < end; ++k) {
            if (k + kPlacePrefetch < n_entries) {
                const std::int64_t ahead = cursor[col[k + kPlacePrefetch]];
                prefetch_for_write(post_docs + ahead);
                prefetch_for_write(post_values + ahead);
            }
            const std::int64_t p = cursor[col[k]]++;
            post_docs[p] = d;
            post_values[p] = val[k];
        }
    }
    inv.term_ptr.pop_back();
}

SparseVector NativeIndex::row(std::int32_t d) const {
    const std::uint64_t begin = static_cast<std::uint64_t>(indptr_[d]);
    const std::uint64_t end = static_cast<std::uint64_t>(indptr_[d + 1]);
    const ArrayView<std::int32_t> cols{indices_.data(), indices_.size()};
    const ArrayView<double> vals{values_.data(), values_.size()};
    return SparseVector{cols.slice(begin, end), vals.slice(begin, end), n_terms_};
}

std::int64_t NativeIndex::df(std::int32_t term) const {
    if (term < 0 || term >= n_terms_) throw OutOfRange("term identifier out of range");
    const std::uint64_t t = static_cast<std::uint64_t>(term);
    return inverted_.term_ptr[t + 1] - inverted_.term_ptr[t];
}

std::vector<double> NativeIndex::score(ArrayView<std::int32_t> q_indices,
                                       ArrayView<double> q_values, std::int32_t algorithm) {
    const SparseVector query = make_sparse_vector(q_indices, q_values, n_terms_, "query");
    std::int32_t previous = -1;  // below every valid term
    for (const std::int32_t t : query.indices) {
        if (t <= previous || t >= n_terms_) throw InvalidArgument(kNotCanonicalQuery);
        previous = t;
    }
    const double qnorm = sparse_norm(reduction_, query);
    std::vector<double> result(static_cast<std::uint64_t>(n_docs_), 0.0);
    if (static_cast<std::uint32_t>(algorithm) > 1)
        throw InvalidArgument("scoring algorithm out of range");

    if (static_cast<ScoringAlgorithm>(algorithm) == ScoringAlgorithm::daat)
        score_daat(query, qnorm, result);
    else
        score_taat(query, qnorm, result);
    return result;
}

// Document at a time. Query and rows are both strictly ascending, so the
// merge of sparse_dot pairs each row entry whose term is in the query with
// that term's query entry, in row order, and nothing else. A table from term
// to query position finds the same pairs without the merge's branches: the
// products of a row's entries whose term is in the query, taken in row order,
// are the merge's products in the merge's order, and they go to the same
// accumulator. The table spans the query's first to last term; where that is
// too wide for the index, the literal merge runs instead.
void NativeIndex::score_daat(const SparseVector& query, double qnorm,
                             std::vector<double>& result) const {
    if (query.size() == 0 || qnorm == 0.0) return;
    const std::uint64_t n_query = query.size();
    const std::int32_t first = query.indices[0];
    const std::int32_t last = query.indices[n_query - 1];
    const std::uint32_t span = static_cast<std::uint32_t>(last - first) + 1;
    const std::uint64_t table_limit =
        std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(n_docs_), kDaatTableMinimum);
    if (span > table_limit) {
        score_daat_merged(query, qnorm, result);
        return;
    }

    // position[t - first] is 1 + the query position of term t, or 0 where t
    // is not in the query; position[span] = 0 serves every term below first.
    // query_value[0] is a stand-in factor whose product is never fed.
    std::vector<std::uint32_t> position(std::uint64_t{span} + 1, 0);
    std::vector<double> query_value(n_query + 1, 0.0);
    for (std::uint64_t i = 0; i < n_query; ++i) {
        position[static_cast<std::uint32_t>(query.indices[i] - first)] =
            static_cast<std::uint32_t>(i + 1);
        query_value[i + 1] = query.values[i];
    }
    // a row meets each query term at most once, so it has at most n_query
    // products; one more slot takes the unused product after the last one
    std::vector<double> products(n_query + 1);

    const std::uint32_t* pos = position.data();
    const double* qv = query_value.data();
    double* prod = products.data();
    const std::int64_t* ptr = indptr_.data();
    const std::int32_t* col = indices_.data();
    const double* val = values_.data();
    const double* norms = norms_.data();
    double* out = result.data();
    const std::int32_t n_docs = n_docs_;
    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        for (std::int32_t d = 0; d < n_docs; ++d) {
            if (d + kDaatPrefetchRows < n_docs) {
                const std::int64_t ahead = ptr[d + kDaatPrefetchRows];
                prefetch(col + ahead);
                prefetch(val + ahead);
                prefetch(val + ahead + 8);
            }
            const double n = norms[d];
            if (n == 0.0) continue;
            const std::int64_t end = ptr[d + 1];
            std::uint64_t hits = 0;
            for (std::int64_t k = ptr[d]; k < end; ++k) {
                const std::int32_t c = col[k];
                if (c > last) break;
                // below first, the difference wraps past span
                const std::uint32_t slot = pos[std::min(static_cast<std::uint32_t>(c - first), span)];
                prod[hits] = qv[slot] * val[k];
                hits += slot != 0;
            }
            const double s = policy_sum_of<Acc>(hits, [prod](std::uint64_t k) { return prod[k]; });
            out[d] = s / (n * qnorm);
        }
    });
}

// Document at a time by the literal merge of the query with each row.
void NativeIndex::score_daat_merged(const SparseVector& query, double qnorm,
                                    std::vector<double>& result) const {
    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        for (std::int32_t d = 0; d < n_docs_; ++d) {
            const double n = norms_[static_cast<std::uint64_t>(d)];
            if (n == 0.0) continue;
            const SparseVector r = row(d);
            double s;
            if constexpr (std::is_same_v<Acc, ExactAccumulator>) {
                // the pair gives ExactAccumulator's bits while it stays exact
                ErrorFreeSum pair;
                accumulate_sparse_dot(pair, query, r);
                s = pair.exact() ? pair.result() : sparse_dot_with<ExactAccumulator>(query, r);
            } else {
                s = with_accumulator_for<Acc>(std::min(query.size(), r.size()), [&](auto doc_tag) {
                    return sparse_dot_with<typename decltype(doc_tag)::type>(query, r);
                });
            }
            result[static_cast<std::uint64_t>(d)] = s / (n * qnorm);
        }
    });
}

// Clears what the previous call listed.
void NativeIndex::reset_workspace() {
    ScoreWorkspace& ws = workspace_;
    for (const std::int32_t d : ws.touched) {
        const auto i = static_cast<std::uint64_t>(d);
        if (!ws.acc.empty()) ws.acc[i] = 0.0;
        if (!ws.compensated.empty()) ws.compensated[i] = NeumaierAccumulator{};
        if (!ws.exact.empty()) ws.exact[i] = ErrorFreeSum{};
        if (!ws.slot.empty()) ws.slot[i] = -1;
    }
    ws.touched.clear();
    const std::uint64_t room = static_cast<std::uint64_t>(n_docs_) / 8 + 16;
    if (ws.touched.capacity() < room) ws.touched.reserve(room);
}

void NativeIndex::score_taat(const SparseVector& query, double qnorm,
                             std::vector<double>& result) {
    if (query.size() == 0 || qnorm == 0.0) return;
    reset_workspace();
    ScoreWorkspace& ws = workspace_;
    const std::uint64_t n = static_cast<std::uint64_t>(n_docs_);
    auto score_listed = [&](auto&& total_of) {
        const double* norms = norms_.data();
        for (const std::int32_t d : ws.touched)
            if (norms[d] != 0.0)
                result[static_cast<std::uint64_t>(d)] = total_of(d) / (norms[d] * qnorm);
    };

    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        if constexpr (std::is_same_v<Acc, NeumaierAccumulator>) {
            size_per_document(ws.compensated, n, NeumaierAccumulator{});
            accumulate_per_document(inverted_, query, ws.compensated, ws.touched);
            score_listed([&](std::int32_t d) { return ws.compensated[d].result(); });
        } else if constexpr (std::is_same_v<Acc, ExactAccumulator>) {
            size_per_document(ws.exact, n, ErrorFreeSum{});
            accumulate_per_document(inverted_, query, ws.exact, ws.touched);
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
            if (n_lost > 0) accumulate_by_slot<false>(inverted_, query, lost, ws);
            score_listed([&](std::int32_t d) {
                return ws.exact[d].exact() ? ws.exact[d].result() : lost.result(ws.slot[d]);
            });
        } else if (std::is_same_v<Acc, PairwiseAccumulator> && query.size() >= kPairwiseBlock) {
            size_per_document(ws.slot, n, -1);
            PairwiseSlots slots;
            accumulate_by_slot<true>(inverted_, query, slots, ws);
            score_listed([&](std::int32_t d) { return slots.result(ws.slot[d]); });
        } else {
            // naive, and pairwise below one block of products per document
            size_per_document(ws.acc, n, 0.0);
            accumulate_per_document(inverted_, query, ws.acc, ws.touched);
            score_listed([&](std::int32_t d) { return ws.acc[d]; });
        }
    });
}

}  // namespace tfidf
