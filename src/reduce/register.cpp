/*
 * Binds the three reductions to Python. Each lambda turns its arrays into views and passes the
 * integers on unchanged, so length and policy checks happen in the called functions.
 */
#include "module/binding.hpp"
#include "reduce/sparse.hpp"

namespace tfidf::bind {

void register_reduce(nb::module_& m) {
    m.def(
        "reduce_sum",
        [](const F64Array& values, std::int32_t policy) {
            return reduce_sum(view_of(values), policy);
        },
        "values"_a, "policy"_a,
        "Sum values under the given reduction policy.\n"
        "Exposed so the pipeline's Python implementation of each policy can be compared bit for "
        "bit with this module's.");
    m.def(
        "dot",
        [](const I32Array& a_indices, const F64Array& a_values, const I32Array& b_indices,
           const F64Array& b_values, std::int32_t dim, std::int32_t policy) {
            // Indices [1, 4] with values [2, 3] against [4, 7] with [5, 6] share only index 4,
            // giving 3 * 5 = 15.
            return dot(view_of(a_indices), view_of(a_values), view_of(b_indices),
                       view_of(b_values), dim, policy);
        },
        "a_indices"_a, "a_values"_a, "b_indices"_a, "b_values"_a, "dim"_a, "policy"_a);
    m.def(
        "l2_norm",
        [](const I32Array& indices, const F64Array& values, std::int32_t dim,
           std::int32_t policy) {
            // Values [3, 4] give the square root of 9 + 16, which is 5.
            return l2_norm(view_of(indices), view_of(values), dim, policy);
        },
        "indices"_a, "values"_a, "dim"_a, "policy"_a);
}

}  // namespace tfidf::bind
