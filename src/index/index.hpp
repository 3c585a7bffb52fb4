// The corpus index: an immutable CSR document-term matrix with its inverted
// index and row norms, fixed together with one reduction policy, and the
// cosine scoring of one sparse query against every document.
#pragma once

#include <cstdint>
#include <vector>

#include "tfidf/array_view.hpp"
#include "tfidf/codes.hpp"

namespace tfidf {

// The matrix by column: the postings of term t are entries
// term_ptr[t] .. term_ptr[t+1]-1, each listing its documents in ascending order.
struct InvertedIndex {
    std::vector<std::int64_t> term_ptr;
    std::vector<std::int32_t> post_docs;
    std::vector<double> post_values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
};

// Reusable scratch of term-at-a-time scoring. Between calls every nonzero
// entry of `acc` and every entry of `slot` other than -1 belongs to a document
// listed in `touched`, so resetting the listed entries restores the whole
// workspace; a document is listed before either of its entries first changes.
struct ScoreWorkspace {
    std::vector<double> acc;            // running naive sums, one per document once used
    std::vector<std::int32_t> touched;  // documents written by the last call, first-touch order
    std::vector<std::int32_t> slot;     // position in `touched` under per-document accumulators
};

class NativeIndex {
public:
    NativeIndex(ArrayView<std::int64_t> indptr, ArrayView<std::int32_t> indices,
                ArrayView<double> values, std::int32_t n_docs, std::int32_t n_terms,
                std::int32_t reduction);

    std::int32_t n_documents() const { return n_docs_; }
    std::int32_t n_features() const { return n_terms_; }
    std::int64_t nnz() const { return static_cast<std::int64_t>(values_.size()); }
    std::int32_t reduction() const { return static_cast<std::int32_t>(reduction_); }
    const std::vector<double>& norms() const { return norms_; }
    std::int64_t df(std::int32_t term) const;

    // Cosine similarity of the query with every document; algorithm 0 walks
    // the postings term at a time, 1 merges the query with each row.
    std::vector<double> score(ArrayView<std::int32_t> q_indices, ArrayView<double> q_values,
                              std::int32_t algorithm);

private:
    void validate() const;
    void build_inverted();
    void compute_norms();
    SparseVector row(std::int32_t d) const;

    void score_daat(const SparseVector& query, double qnorm, std::vector<double>& result) const;
    void score_taat(const SparseVector& query, double qnorm, std::vector<double>& result);
    void prepare_workspace(bool uses_acc, bool uses_slot);
    template <class Slots>
    void accumulate_by_slot(Slots& slots, const SparseVector& query);

    std::vector<std::int64_t> indptr_;
    std::vector<std::int32_t> indices_;
    std::vector<double> values_;
    std::int32_t n_docs_;
    std::int32_t n_terms_;
    ReductionPolicy reduction_;
    InvertedIndex inverted_;
    std::vector<double> norms_;
    ScoreWorkspace workspace_;
};

}  // namespace tfidf
