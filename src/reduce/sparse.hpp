// Sparse dot product and L2 norm under a reduction policy. The corpus index
// uses these very kernels for its row norms, query norms and
// document-at-a-time dot products, so a value computed from Python by dot()
// or l2_norm() is bit for bit the value the index computes internally.
#pragma once

#include <cmath>
#include <cstdint>

#include "tfidf/array_view.hpp"
#include "tfidf/reduction.hpp"

namespace tfidf {

// Pairs two argument arrays into one sparse vector; `name` ("a", "b",
// "vector", ...) prefixes the length-mismatch message.
SparseVector make_sparse_vector(ArrayView<std::int32_t> indices, ArrayView<double> values,
                                std::int32_t dim, const char* name);

// Feeds the products of the entries whose indices match, in merge order, to
// acc. Neither vector's order is checked: the merge advances the side with
// the smaller index (signed comparison) and stops when either side runs out.
template <class Acc>
void accumulate_sparse_dot(Acc& acc, const SparseVector& a, const SparseVector& b) {
    const std::uint64_t na = a.size(), nb = b.size();
    std::uint64_t i = 0, j = 0;
    while (i < na && j < nb) {
        const std::int32_t ia = a.indices[i], ib = b.indices[j];
        if (ia == ib) {
            acc.add(a.values[i] * b.values[j]);
            ++i;
            ++j;
        } else if (ia < ib) {
            ++i;
        } else {
            ++j;
        }
    }
}

template <class Acc>
double sparse_dot_with(const SparseVector& a, const SparseVector& b) {
    Acc acc;
    accumulate_sparse_dot(acc, a, b);
    return acc.result();
}

// Square root of the policy sum of the squared values in array order; the
// indices are not read and nothing is rescaled.
template <class Acc>
double sparse_norm_with(const SparseVector& v) {
    Acc acc;
    const double* x = v.values.data;
    for (std::uint64_t k = 0; k < v.size(); ++k) acc.add(x[k] * x[k]);
    return std::sqrt(acc.result());
}

double sparse_dot(ReductionPolicy policy, const SparseVector& a, const SparseVector& b);
double sparse_norm(ReductionPolicy policy, const SparseVector& v);

// The operations behind reduce_sum, dot and l2_norm, with their checks in
// order.
double reduce_sum(ArrayView<double> values, std::int32_t policy);
double dot(ArrayView<std::int32_t> a_indices, ArrayView<double> a_values,
           ArrayView<std::int32_t> b_indices, ArrayView<double> b_values, std::int32_t dim,
           std::int32_t policy);
double l2_norm(ArrayView<std::int32_t> indices, ArrayView<double> values, std::int32_t dim,
               std::int32_t policy);

}  // namespace tfidf
