/*
 * Exposes the margin and tie measures to Python. sorted_scores_desc produces the descending list
 * that the other functions expect; they neither sort nor check the order, so it has to come first.
 * Margins become tuples, and lists of intervals become one flat array.
 */
#include <nanobind/stl/tuple.h>

#include <tuple>

#include "module/binding.hpp"
#include "stability/stability.hpp"

namespace tfidf::bind {

namespace {

std::tuple<double, bool, std::int32_t> as_tuple(const Margin& m) {
    return {m.value, m.defined, m.k_effective};
}

}  // namespace

void register_stability(nb::module_& m) {
    m.def(
        "sorted_scores_desc",
        [](const F64Array& scores) { return export_array(sorted_scores_desc(view_of(scores))); },
        "scores"_a);
    m.def(
        "boundary_margin",
        [](const F64Array& sorted_scores, std::int32_t k) {
            // For [9, 7, 4, 1], k = 3 gives 4 - 1 = 3; k = 4 leaves no score below the cut, so the
            // margin is undefined.
            return as_tuple(boundary_margin(view_of(sorted_scores), k));
        },
        "sorted_scores"_a, "k"_a,
        "Returns (value, defined, k_effective); value is NaN when undefined.");
    m.def(
        "min_adjacent_margin_top",
        [](const F64Array& sorted_scores, std::int32_t k) {
            return as_tuple(min_adjacent_margin_top(view_of(sorted_scores), k));
        },
        "sorted_scores"_a, "k"_a);
    m.def(
        "tie_ball_interval",
        [](const F64Array& sorted_scores, std::int32_t j, double tau) {
            const RankInterval r = tie_ball_interval(view_of(sorted_scores), j, tau);
            // The interval is half-open: [9, 8, 7.5, 5] with j = 1 and tau = 1 gives (0, 3).
            return std::tuple<std::int32_t, std::int32_t>{r.lo, r.hi};
        },
        "sorted_scores"_a, "j"_a, "tau"_a);
    m.def(
        "tie_chains",
        [](const F64Array& sorted_scores, double tau) {
            return export_array(tie_chains(view_of(sorted_scores), tau));
        },
        "sorted_scores"_a, "tau"_a, "Flattened [lo, hi) pairs.");
    m.def(
        "tie_cliques",
        [](const F64Array& sorted_scores, double tau) {
            // Cliques may overlap, chains cannot: [9, 8, 7, 3] at tau = 1 has chains [0, 3, 3, 4]
            // but cliques [0, 2, 1, 3, 3, 4].
            return export_array(tie_cliques(view_of(sorted_scores), tau));
        },
        "sorted_scores"_a, "tau"_a);
    m.def(
        "chain_inflation_ratio",
        [](const F64Array& sorted_scores, double tau) {
            // Those scores give 3 / 2 = 1.5, longest chain over largest clique; an empty list
            // gives NaN.
            return chain_inflation_ratio(view_of(sorted_scores), tau);
        },
        "sorted_scores"_a, "tau"_a);
}

}  // namespace tfidf::bind
