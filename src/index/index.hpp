// The corpus index: an immutable CSR document-term matrix with its inverted
// index and row norms, fixed together with one reduction policy, and the
// cosine scoring of one sparse query against every document.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "index/bulk_allocator.hpp"
#include "index/postings.hpp"
#include "index/row_summary.hpp"
#include "tfidf/error_free_sum.hpp"
#include "tfidf/array_view.hpp"
#include "tfidf/codes.hpp"
#include "tfidf/reduction.hpp"

namespace tfidf {

// The matrix by column: the postings of term t are entries
// term_ptr[t] .. term_ptr[t+1]-1, each listing its documents in ascending order.
// Posting p is the record at words kPostingWords * p of `postings`: the
// document number and the value that the matrix holds there.
struct InvertedIndex {
    BulkVector<std::int64_t> term_ptr;
    BulkVector<std::uint32_t> postings;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;

    PostingRecords records() const { return {postings.data()}; }
};

// Reusable scratch of term-at-a-time scoring. Each per-document array is
// either empty or has one entry per document; only those that the index's
// policy uses are ever sized. Between calls every entry that differs from its
// fresh state (+0.0 sums, slot -1) belongs to a document listed in `touched`,
// so resetting the listed entries restores the whole workspace; a document is
// listed before any of its entries first changes. A call may instead mark the
// documents it touches and restore every entry itself before it returns (or,
// on failure, clear the whole workspace); marks are all clear between calls.
struct ScoreWorkspace {
    std::vector<double> acc;                       // naive running sums
    std::vector<NeumaierAccumulator> compensated;  // neumaier running sums
    std::vector<ErrorFreeSum> exact;               // exact running sums, while a pair holds them
    BulkVector<std::int32_t> touched;              // documents written by the last call
    std::vector<std::int32_t> slot;    // a document's per-call accumulator, where one is needed
    std::vector<std::uint8_t> marked;  // documents touched by a dense query, during a call
};

// The corpus's rows, by document and by term, and the summary of them that
// document at a time reads: everything an index holds but its reduction
// policy and the row norms under it, so that the views of one corpus under
// every policy share it (NativeIndex::with_reduction). Nothing changes after
// construction but `summary`, which is built on first use, once, and then
// kept unchanged as well.
struct IndexStorage {
    BulkVector<std::int64_t> indptr;
    BulkVector<std::int32_t> indices;
    BulkVector<double> values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
    InvertedIndex inverted;
    std::unique_ptr<const RowSummary> summary;
};

// Document-at-a-time scoring's scratch, one per index and all clear between
// calls: the bitmap of a long query's terms, the table from a short query's
// terms to 1 + their query positions (0 elsewhere), one entry per term once
// sized, and the marks of the rows that hold a short query's terms, one byte
// per document.
struct DaatScratch {
    std::vector<std::uint64_t> query_bits;
    std::vector<std::uint32_t> term_positions;
    std::vector<std::uint8_t> row_marks;
};

class NativeIndex {
public:
    NativeIndex(ArrayView<std::int64_t> indptr, ArrayView<std::int32_t> indices,
                ArrayView<double> values, std::int32_t n_docs, std::int32_t n_terms,
                std::int32_t reduction);

    // The same corpus under another policy: its rows, postings and row
    // summary shared with this index, its row norms taken as construction
    // takes them, and scratch of its own.
    NativeIndex with_reduction(std::int32_t reduction) const;

    std::int32_t n_documents() const { return storage_->n_docs; }
    std::int32_t n_features() const { return storage_->n_terms; }
    std::int64_t nnz() const { return static_cast<std::int64_t>(storage_->values.size()); }
    std::int32_t reduction() const { return static_cast<std::int32_t>(reduction_); }
    ArrayView<double> norms() const { return {norms_.data(), norms_.size()}; }
    std::int64_t df(std::int32_t term) const;

    // Cosine similarity of the query with every document; algorithm 0 walks
    // the postings term at a time, 1 pairs the query with each row.
    std::vector<double> score(ArrayView<std::int32_t> q_indices, ArrayView<double> q_values,
                              std::int32_t algorithm);

private:
    NativeIndex(std::shared_ptr<IndexStorage> storage, ReductionPolicy reduction);

    void check_shapes(std::uint64_t indptr_size, std::uint64_t indices_size,
                      std::uint64_t values_size) const;
    void copy_offsets(ArrayView<std::int64_t> indptr, std::uint64_t nnz);
    void copy_rows(ArrayView<std::int32_t> indices, ArrayView<double> values,
                   std::vector<std::uint32_t>& counts);
    void place_postings(std::vector<std::uint32_t>& counts);
    void note_norm_range();

    const RowSummary& row_summary();
    void score_daat(const SparseVector& query, double qnorm, std::vector<double>& result);
    void score_taat(const SparseVector& query, double qnorm, std::vector<double>& result);
    template <bool kMarks, class Sum>
    void accumulate_dense_sums(const SparseVector& query, Sum* sums, std::uint8_t* marked);
    void reset_workspace();
    void clear_workspace() noexcept;
    bool untouched_may_differ(double qnorm) const;

    std::shared_ptr<IndexStorage> storage_;
    ReductionPolicy reduction_;
    BulkVector<double> norms_;
    double smallest_norm_ = 0.0;  // the smallest nonzero norm, +inf without one
    bool has_nan_norm_ = false;
    ScoreWorkspace workspace_;
    DaatScratch daat_scratch_;
};

}  // namespace tfidf
