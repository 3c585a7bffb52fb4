/*
 * Makes the index usable from Python: a constructor over CSR arrays, read-only properties,
 * document frequencies, scoring and a change of reduction policy. Arrays coming in pass through
 * view_of to the C++ index; score results and norms go back through export_array as vectors made
 * for that call. Registration first tries to reuse a class and defines one only if that fails.
 */
#include <new>
#include <type_traits>

#include "index/index.hpp"
#include "module/binding.hpp"

namespace tfidf::bind {

// nanobind registers the copy and move constructors that the type has.
static_assert(std::is_copy_constructible_v<NativeIndex> &&
              std::is_move_constructible_v<NativeIndex>);

void register_index(nb::module_& m) {
    // A true result ends the function here, so none of the definitions below are added a second
    // time.
    if (reuse_registered_class<NativeIndex>(m, "NativeIndex")) return;
    nb::class_<NativeIndex>(m, "NativeIndex",
                            "An immutable fitted corpus: CSR, inverted index and row norms.")
        .def(
            "__init__",
            [](NativeIndex* self, const I64Array& indptr, const I32Array& indices,
               const F64Array& values, std::int32_t n_docs, std::int32_t n_terms,
               std::int32_t reduction) {
                // nanobind passes __init__ storage that is allocated but not yet constructed, so
                // the object must be built in place; assigning to *self would use an object that
                // does not exist yet.
                new (self) NativeIndex(view_of(indptr), view_of(indices), view_of(values),
                                       n_docs, n_terms, reduction);
            },
            "indptr"_a, "indices"_a, "values"_a, "n_docs"_a, "n_terms"_a, "reduction"_a)
        .def_prop_ro("n_documents", [](const NativeIndex& self) { return self.n_documents(); })
        .def_prop_ro("n_features", [](const NativeIndex& self) { return self.n_features(); })
        .def_prop_ro("nnz", [](const NativeIndex& self) { return self.nnz(); })
        .def_prop_ro("reduction", [](const NativeIndex& self) { return self.reduction(); })
        .def_prop_ro("norms",
                     [](const NativeIndex& self) {
                         return export_array(std::vector<double>(self.norms().begin(), self.norms().end()));
                     },
                     // a new array that owns its memory, not a view into the index
                     nb::rv_policy::automatic)
        .def("df", &NativeIndex::df, "term"_a)
        .def(
            "score",
            [](NativeIndex& self, const I32Array& q_indices, const F64Array& q_values,
               std::int32_t algorithm) {
                // self is not const here, unlike in the properties: term-at-a-time scoring keeps
                // its running sums in a workspace inside the index, so calls on one index share
                // that state.
                return export_array(self.score(view_of(q_indices), view_of(q_values), algorithm));
            },
            "q_indices"_a, "q_values"_a, "algorithm"_a = 0,
            "Score one query against every document. algorithm: 0 = TAAT, 1 = DAAT.")
        // after the members above, which keep their order
        .def("with_reduction", &NativeIndex::with_reduction, "reduction"_a,
             "The same corpus under another reduction policy: an index that shares this\n"
             "one's rows, postings and row summary, with row norms of its own.");
}

}  // namespace tfidf::bind
