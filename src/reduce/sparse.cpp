/*
 * Checks arguments and picks the accumulator for sums, dot products and norms. Index and value
 * arrays are paired into a SparseVector, the integer policy is checked, and the header's templates
 * then run with the accumulator type for that policy.
 */
#include "reduce/sparse.hpp"

#include <string>

#include "reduce/exact_sum.hpp"
#include "tfidf/errors.hpp"

namespace tfidf {

SparseVector make_sparse_vector(ArrayView<std::int32_t> indices, ArrayView<double> values,
                                std::int32_t dim, const char* name) {
    // The dot product walks both arrays with one position, so unequal lengths could read past the
    // shorter one.
    if (indices.size != values.size)
        throw InvalidArgument(std::string(name) + " indices and values must be the same length");
    return SparseVector{indices, values, dim};
}

double sparse_dot(ReductionPolicy policy, const SparseVector& a, const SparseVector& b) {
    // The tag carries the accumulator as a type, so the policy is resolved once, outside the merge
    // loop.
    return with_accumulator(policy, [&](auto tag) {
        return sparse_dot_with<typename decltype(tag)::type>(a, b);
    });
}

double sparse_norm(ReductionPolicy policy, const SparseVector& v) {
    return with_accumulator(policy, [&](auto tag) {
        return sparse_norm_with<typename decltype(tag)::type>(v);
    });
}

double reduce_sum(ArrayView<double> values, std::int32_t policy) {
    const ReductionPolicy checked = check_reduction_policy(policy);
    // Same bits as policy_sum, but the method depends on length: 64 terms try the error-free pair
    // first, 3000 go to the bins.
    if (checked == ReductionPolicy::exact) return exact_array_sum(values);
    return policy_sum(checked, values);
}

double dot(ArrayView<std::int32_t> a_indices, ArrayView<double> a_values,
           ArrayView<std::int32_t> b_indices, ArrayView<double> b_values, std::int32_t dim,
           std::int32_t policy) {
    const SparseVector a = make_sparse_vector(a_indices, a_values, dim, "a");
    const SparseVector b = make_sparse_vector(b_indices, b_values, dim, "b");
    // The policy is checked last, after the lengths of a and then b.
    return sparse_dot(check_reduction_policy(policy), a, b);
}

double l2_norm(ArrayView<std::int32_t> indices, ArrayView<double> values, std::int32_t dim,
               std::int32_t policy) {
    const SparseVector v = make_sparse_vector(indices, values, dim, "vector");
    return sparse_norm(check_reduction_policy(policy), v);
}

}  // namespace tfidf
