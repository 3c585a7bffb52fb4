// The corpus index: an immutable CSR document-term matrix with its inverted
// index and row norms, fixed together with one reduction policy, and the
// cosine scoring of one sparse query against every document.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/error_free_sum.hpp"
#include "tfidf/array_view.hpp"
#include "tfidf/codes.hpp"
#include "tfidf/reduction.hpp"

namespace tfidf {

// Leaves new elements uninitialised, for arrays whose elements are all
// written before they are read.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;

// The matrix by column: the postings of term t are entries
// term_ptr[t] .. term_ptr[t+1]-1, each listing its documents in ascending order.
struct InvertedIndex {
    std::vector<std::int64_t> term_ptr;
    UninitialisedVector<std::int32_t> post_docs;
    UninitialisedVector<double> post_values;
    std::int32_t n_docs = 0;
    std::int32_t n_terms = 0;
};

// Reusable scratch of term-at-a-time scoring. Each per-document array is
// either empty or has one entry per document; only those that the index's
// policy uses are ever sized. Between calls every entry that differs from its
// fresh state (+0.0 sums, slot -1) belongs to a document listed in `touched`,
// so resetting the listed entries restores the whole workspace; a document is
// listed before any of its entries first changes.
struct ScoreWorkspace {
    std::vector<double> acc;                       // naive running sums
    std::vector<NeumaierAccumulator> compensated;  // neumaier running sums
    std::vector<ErrorFreeSum> exact;               // exact running sums, while a pair holds them
    UninitialisedVector<std::int32_t> touched;     // documents written by the last call
    std::vector<std::int32_t> slot;  // a document's per-call accumulator, where one is needed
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
    void reset_workspace();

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
