/*
 * Exposes the comparison functions to Python through nanobind. Each lambda wraps its arrays in
 * views, calls the C++ function of the same name and returns its result; no distance is computed
 * here. The tuple header lets nanobind convert the std::tuple that compare_top_k returns.
 */
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "compare/compare.hpp"
#include "module/binding.hpp"
#include "tfidf/codes.hpp"

namespace tfidf::bind {

void register_compare(nb::module_& m) {
    // Sorts a copy, so the caller's array keeps its order; equal values never count. [3, 1, 2]
    // gives 2.
    m.def(
        "inversion_count",
        [](const I32Array& sequence) { return inversion_count(view_of(sequence)); },
        "sequence"_a, "Pairs i < j with sequence[i] > sequence[j], by merge sort.");
    // Multiplicities must match too: [1, 1, 2] against [1, 2, 2] raises.
    m.def(
        "kendall_tau_distance",
        [](const I32Array& a, const I32Array& b) {
            return kendall_tau_distance(view_of(a), view_of(b));
        },
        "a"_a, "b"_a,
        "Normalised Kendall tau between two orderings of the same set.\n"
        "Raises ValueError when the sets differ -- that is the signal that\n"
        "kendall_fks is the function wanted (spec_addenda G2).");
    m.def(
        "fks_max", [](std::int32_t k, double penalty) { return fks_max(k, penalty); }, "k"_a,
        "penalty"_a = kFksPenalty,
        "The FKS ceiling k^2 + p*k*(k-1), attained by disjoint lists. 1.0 at k = 1.");
    // Normalising divides by fks_max of the longer length: [1, 2] against [3, 4] at penalty 0.5
    // gives 5 / 5 = 1.
    m.def(
        "kendall_fks",
        [](const I32Array& a, const I32Array& b, double penalty, bool normalise) {
            return kendall_fks(view_of(a), view_of(b), penalty, normalise);
        },
        "a"_a, "b"_a, "penalty"_a = kFksPenalty, "normalise"_a = true,
        "Generalised Kendall distance between two top-k lists that may rank\n"
        "different sets. A near-metric, not a metric (spec_addenda G2).");
    // Compares membership only, so [1, 2] and [2, 1] do not disagree.
    m.def(
        "top_k_disagreement",
        [](const I32Array& a, const I32Array& b) {
            return top_k_disagreement(view_of(a), view_of(b));
        },
        "a"_a, "b"_a);
    // Two empty lists give 0.
    m.def(
        "jaccard_distance",
        [](const I32Array& a, const I32Array& b) {
            return jaccard_distance(view_of(a), view_of(b));
        },
        "a"_a, "b"_a);
    m.def(
        "compare_top_k",
        [](const I32Array& a, const I32Array& b, std::int32_t k) {
            const TopKComparison r = compare_top_k(view_of(a), view_of(b), k);
            // Python callers unpack by position, so this order must match the docstring.
            return std::make_tuple(r.k, r.sets_differ, r.fks, r.kendall_intersection,
                                   r.intersection_size, r.jaccard, r.swapped);
        },
        "a"_a, "b"_a, "k"_a,
        "Returns (k, sets_differ, fks, kendall_intersection, intersection_size,\n"
        "jaccard, swapped). kendall_intersection is NaN -- undefined, never a\n"
        "value -- when fewer than two elements are shared.");
}

}  // namespace tfidf::bind
