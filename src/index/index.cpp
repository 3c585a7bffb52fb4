#include "index/index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "index/policy_sums.hpp"
#include "reduce/sparse.hpp"
#include "tfidf/errors.hpp"
#include "tfidf/lanes.hpp"
#include "tfidf/memory_hints.hpp"
#include "tfidf/sum_steps.hpp"

namespace tfidf {

namespace {

constexpr const char* kNotCanonicalMatrix =
    "the CSR matrix is not canonical: indices must be strictly ascending within each row and "
    "lie in [0, n_terms)";
constexpr const char* kNotCanonicalQuery =
    "the query is not canonical: indices must be strictly ascending and lie in [0, n_features)";

// Rows are copied and checked in groups of about this many entries, which
// stay in the first-level cache between the copy and the checks.
constexpr std::int64_t kRowGroupEntries = 2048;

// Below this many terms, the term counts (four bytes a term) are set aside
// before the columns are checked, whatever the number of entries.
constexpr std::uint64_t kColumnsFirstTerms = std::uint64_t{1} << 20;

// Checks the columns of rows [first_row, end_row): strictly ascending within
// each row and inside [0, n_terms); hands each checked column to `use`.
template <class Use>
void for_each_column(const std::int32_t* col, const std::int64_t* ptr, std::uint64_t first_row,
                     std::uint64_t end_row, std::int32_t n_terms, Use use) {
    for (std::uint64_t row = first_row; row < end_row; ++row) {
        std::int32_t previous = -1;  // below every valid column
        const std::int64_t row_end = ptr[row + 1];
        for (std::int64_t k = ptr[row]; k < row_end; ++k) {
            const std::int32_t c = col[k];
            if (c <= previous || c >= n_terms) throw InvalidArgument(kNotCanonicalMatrix);
            use(c);
            previous = c;
        }
    }
}

// Placing an entry writes to a position that depends on its term; the
// positions of the entries this far ahead are requested early.
constexpr std::int64_t kPlacePrefetch = 16;

// The square root of the policy sum of row r's squared values in order.
template <class Acc>
double row_norm(const std::int64_t* ptr, const double* val, std::uint64_t r) {
    const double* v = val + ptr[r];
    return std::sqrt(policy_sum_of<Acc>(static_cast<std::uint64_t>(ptr[r + 1] - ptr[r]),
                                        [v](std::uint64_t k) { return v[k] * v[k]; }));
}

// norms[r] for the rows r of [first, last).
template <class Acc>
void row_norms(const std::int64_t* ptr, const double* val, std::uint64_t first,
               std::uint64_t last, double* norms) {
    std::uint64_t r = first;
#if TFIDF_LANES_SSE2
    // The naive sums of four rows at once, one per lane, so that four
    // dependent chains of additions are in flight instead of one; rows that
    // the policy sums naively (sums_as_naive) only.
    if constexpr (sums_as_naive<Acc>(0)) {
        for (; last - r >= 4; r += 4) {
            std::int64_t length[4];
            for (int i = 0; i < 4; ++i) length[i] = ptr[r + i + 1] - ptr[r + i];
            const std::int64_t common =
                std::min(std::min(length[0], length[1]), std::min(length[2], length[3]));
            const std::int64_t longest =
                std::max(std::max(length[0], length[1]), std::max(length[2], length[3]));
            if (!sums_as_naive<Acc>(static_cast<std::uint64_t>(longest))) {
                for (int i = 0; i < 4; ++i) norms[r + i] = row_norm<Acc>(ptr, val, r + i);
                continue;
            }
            const double* v[4] = {val + ptr[r], val + ptr[r + 1], val + ptr[r + 2], val + ptr[r + 3]};
            lanes::Pair s01 = lanes::splat<lanes::Pair>(0.0), s23 = s01;
            for (std::int64_t k = 0; k < common; ++k) {
                const __m128d x01 = _mm_loadh_pd(_mm_load_sd(v[0] + k), v[1] + k);
                const __m128d x23 = _mm_loadh_pd(_mm_load_sd(v[2] + k), v[3] + k);
                s01 = naive_step(s01, lanes::Pair{_mm_mul_pd(x01, x01)});
                s23 = naive_step(s23, lanes::Pair{_mm_mul_pd(x23, x23)});
            }
            double sum[4];
            _mm_storeu_pd(sum, s01.v);
            _mm_storeu_pd(sum + 2, s23.v);
            for (int i = 0; i < 4; ++i) {
                double s = sum[i];
                for (std::int64_t k = common; k < length[i]; ++k) s = naive_step(s, v[i][k] * v[i][k]);
                norms[r + i] = std::sqrt(s);
            }
        }
    }
#endif
    for (; r < last; ++r) norms[r] = row_norm<Acc>(ptr, val, r);
}

// Every entry of rows 0 .. n_docs-1, document by document, becomes the
// posting at its term's cursor, which advances. The record of the entry this
// far ahead is requested early, by its last word: its first usually shares a
// line with the term's previous record, written already.
template <class Cursor>
void place_entries(const std::int64_t* ptr, const std::int32_t* col, const double* val,
                   std::int32_t n_docs, Cursor* cursor, std::uint32_t* postings) {
    const std::int64_t n_entries = ptr[n_docs];
    for (std::int32_t d = 0; d < n_docs; ++d) {
        const std::int64_t end = ptr[d + 1];
        for (std::int64_t k = ptr[d]; k < end; ++k) {
            if (k + kPlacePrefetch < n_entries) {
                const std::int64_t ahead = static_cast<std::int64_t>(cursor[col[k + kPlacePrefetch]]);
                prefetch_for_write(postings + kPostingWords * ahead + (kPostingWords - 1));
            }
            put_posting(postings, static_cast<std::int64_t>(cursor[col[k]]++), d, val[k]);
        }
    }
}

}  // namespace

NativeIndex::NativeIndex(ArrayView<std::int64_t> indptr, ArrayView<std::int32_t> indices,
                         ArrayView<double> values, std::int32_t n_docs, std::int32_t n_terms,
                         std::int32_t reduction)
    : storage_(std::make_shared<IndexStorage>()), reduction_(check_reduction_policy(reduction)) {
    storage_->n_docs = n_docs;
    storage_->n_terms = n_terms;
    check_shapes(indptr.size, indices.size, values.size);
    copy_offsets(indptr, values.size);
    std::vector<std::uint32_t> counts;
    copy_rows(indices, values, counts);
    place_postings(counts);
    note_norm_range();
}

NativeIndex::NativeIndex(std::shared_ptr<IndexStorage> storage, ReductionPolicy reduction)
    : storage_(std::move(storage)), reduction_(reduction) {
    const IndexStorage& s = *storage_;
    const auto n_rows = static_cast<std::uint64_t>(s.n_docs);
    norms_.resize(n_rows);
    with_accumulator(reduction_, [&](auto tag) {
        row_norms<typename decltype(tag)::type>(s.indptr.data(), s.values.data(), 0, n_rows,
                                                norms_.data());
    });
    note_norm_range();
}

NativeIndex NativeIndex::with_reduction(std::int32_t reduction) const {
    return NativeIndex(storage_, check_reduction_policy(reduction));
}

void NativeIndex::note_norm_range() {
    smallest_norm_ = std::numeric_limits<double>::infinity();
    has_nan_norm_ = false;
    for (const double n : norms_) {
        if (n != 0.0 && n < smallest_norm_) smallest_norm_ = n;
        has_nan_norm_ |= std::isnan(n);
    }
}

void NativeIndex::check_shapes(std::uint64_t indptr_size, std::uint64_t indices_size,
                               std::uint64_t values_size) const {
    if (storage_->n_docs < 0 || storage_->n_terms < 0)
        throw InvalidArgument("n_docs and n_terms must be non-negative");
    if (indptr_size != static_cast<std::uint64_t>(storage_->n_docs) + 1)
        throw InvalidArgument("indptr must have length n_docs + 1");
    if (indices_size != values_size)
        throw InvalidArgument("indices and values must be the same length");
}

// Copies the row offsets and settles them before any column index is read,
// so that every row range read afterwards lies inside the arrays. The checks
// read the copy: a caller's array could change under a later read.
void NativeIndex::copy_offsets(ArrayView<std::int64_t> indptr, std::uint64_t nnz) {
    storage_->indptr.assign(indptr.begin(), indptr.end());
    const std::int64_t* ptr = storage_->indptr.data();
    const std::uint64_t n_rows = static_cast<std::uint64_t>(storage_->n_docs);
    const std::int64_t last = ptr[n_rows];
    if (ptr[0] != 0 || last < 0 || static_cast<std::uint64_t>(last) != nnz)
        throw InvalidArgument(kNotCanonicalMatrix);
    bool ascending = true;
    for (std::uint64_t r = 0; r < n_rows; ++r) ascending &= ptr[r] <= ptr[r + 1];
    if (!ascending) throw InvalidArgument(kNotCanonicalMatrix);
}

// One pass over the entries, a group of rows at a time: the group is copied,
// then, while it is in cache, each row's columns are checked and counted by
// term and the rows' norms are taken from the copied values. A term's count
// is at most n_docs, so 32 bits hold it.
void NativeIndex::copy_rows(ArrayView<std::int32_t> indices, ArrayView<double> values,
                            std::vector<std::uint32_t>& counts) {
    IndexStorage& s = *storage_;
    const std::uint64_t nnz = values.size;
    const std::uint64_t n_rows = static_cast<std::uint64_t>(s.n_docs);
    s.indices.resize(nnz);
    s.values.resize(nnz);
    norms_.resize(n_rows);
    const std::int64_t* ptr = s.indptr.data();
    std::int32_t* col = s.indices.data();
    const std::int32_t n_terms = s.n_terms;

    // The term counts take four bytes per term. Where the terms far outnumber
    // the entries, a malformed matrix must be refused before gigabytes are
    // set aside for them: its columns are copied and checked first.
    const bool columns_first = static_cast<std::uint64_t>(n_terms) > std::max(nnz, kColumnsFirstTerms);
    if (columns_first) {
        if (nnz != 0) std::memcpy(col, indices.data, nnz * sizeof(std::int32_t));
        for_each_column(col, ptr, 0, n_rows, n_terms, [](std::int32_t) {});
    }
    counts.assign(static_cast<std::uint64_t>(n_terms), 0);

    double* val = s.values.data();
    std::uint32_t* count = counts.data();
    double* norms = norms_.data();
    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        std::uint64_t r = 0;
        while (r < n_rows) {
            const std::int64_t begin = ptr[r];
            std::uint64_t end_row = r + 1;
            while (end_row < n_rows && ptr[end_row + 1] - begin <= kRowGroupEntries) ++end_row;
            const std::uint64_t first = static_cast<std::uint64_t>(begin);
            const std::uint64_t count_in_group = static_cast<std::uint64_t>(ptr[end_row] - begin);
            if (count_in_group != 0) {  // an empty caller array may have no address
                if (!columns_first)
                    std::memcpy(col + first, indices.data + first, count_in_group * sizeof(std::int32_t));
                std::memcpy(val + first, values.data + first, count_in_group * sizeof(double));
            }
            for_each_column(col, ptr, r, end_row, n_terms, [count](std::int32_t c) { ++count[c]; });
            row_norms<Acc>(ptr, val, r, end_row, norms);
            r = end_row;
        }
    });
}

// The second half of the counting sort: running sums turn the counts into
// each term's first position, then every entry, document by document, goes
// to its term's next free position, so each term lists its documents in
// ascending order. Each term's cursor ends at the term's end; shifted up by
// one, the cursors are the offsets. Where every position fits 32 bits, the
// counts themselves serve as cursors: the cursors of rare terms are read at
// random, and 32-bit ones take half the cache. Otherwise term_ptr[t] serves
// as term t's cursor.
void NativeIndex::place_postings(std::vector<std::uint32_t>& counts) {
    const IndexStorage& s = *storage_;
    InvertedIndex& inv = storage_->inverted;
    inv.n_docs = s.n_docs;
    inv.n_terms = s.n_terms;
    const std::uint64_t n_cols = static_cast<std::uint64_t>(s.n_terms);
    const std::uint64_t nnz = s.values.size();
    inv.term_ptr.resize(n_cols + 1);
    inv.postings.resize(nnz * kPostingWords);
    std::int64_t* term_ptr = inv.term_ptr.data();
    std::uint32_t* postings = inv.postings.data();
    const std::int64_t* ptr = s.indptr.data();
    const std::int32_t* col = s.indices.data();
    const double* val = s.values.data();
    if (nnz <= std::numeric_limits<std::uint32_t>::max()) {
        std::uint32_t* cursor = counts.data();
        std::uint32_t start = 0;
        for (std::uint64_t t = 0; t < n_cols; ++t) {
            const std::uint32_t count = cursor[t];
            cursor[t] = start;
            start += count;
        }
        place_entries(ptr, col, val, s.n_docs, cursor, postings);
        term_ptr[0] = 0;
        for (std::uint64_t t = 0; t < n_cols; ++t) term_ptr[t + 1] = cursor[t];
    } else {
        std::int64_t start = 0;
        for (std::uint64_t t = 0; t < n_cols; ++t) {
            term_ptr[t] = start;
            start += counts[t];
        }
        place_entries(ptr, col, val, s.n_docs, term_ptr, postings);
        std::memmove(term_ptr + 1, term_ptr, n_cols * sizeof(std::int64_t));
        term_ptr[0] = 0;
    }
}

std::int64_t NativeIndex::df(std::int32_t term) const {
    if (term < 0 || term >= storage_->n_terms) throw OutOfRange("term identifier out of range");
    const std::uint64_t t = static_cast<std::uint64_t>(term);
    const BulkVector<std::int64_t>& term_ptr = storage_->inverted.term_ptr;
    return term_ptr[t + 1] - term_ptr[t];
}

std::vector<double> NativeIndex::score(ArrayView<std::int32_t> q_indices,
                                       ArrayView<double> q_values, std::int32_t algorithm) {
    const std::int32_t n_terms = storage_->n_terms;
    const SparseVector query = make_sparse_vector(q_indices, q_values, n_terms, "query");
    std::int32_t previous = -1;  // below every valid term
    for (const std::int32_t t : query.indices) {
        if (t <= previous || t >= n_terms) throw InvalidArgument(kNotCanonicalQuery);
        previous = t;
    }
    const double qnorm = sparse_norm(reduction_, query);
    std::vector<double> result(static_cast<std::uint64_t>(storage_->n_docs), 0.0);
    if (static_cast<std::uint32_t>(algorithm) > 1)
        throw InvalidArgument("scoring algorithm out of range");

    if (static_cast<ScoringAlgorithm>(algorithm) == ScoringAlgorithm::daat)
        score_daat(query, qnorm, result);
    else
        score_taat(query, qnorm, result);
    return result;
}

}  // namespace tfidf
