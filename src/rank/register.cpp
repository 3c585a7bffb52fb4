/*
 * Exposes the ranker to Python as a class. The rank arrays and priority are handed over once, at
 * construction; each ranking call then brings only scores and a selection code. Arrays enter as
 * views, and result vectors leave through export_array.
 */
#include "module/binding.hpp"
#include "rank/ranker.hpp"

namespace tfidf::bind {

void register_rank(nb::module_& module) {
    // On a true result the function ends before any binding is made, so the class is not defined
    // twice.
    if (reuse_registered_class<NativeRanker>(module, "NativeRanker")) return;
    // No dynamic attributes, no weak references, no pickling or copying
    // protocol: nanobind's defaults. The type stays open to subclassing.
    nb::class_<NativeRanker>(module, "NativeRanker",
                                  "A corpus's tie-break ranks plus one operator's priority.")
        .def(
            "__init__",
            [](NativeRanker* self, const I32Array& ranks, const I32Array& id_ranks,
               const I32Array& priority, std::int32_t n_attrs) {
                // nanobind passes raw storage for self, so the object is built in place; assigning
                // to it would use vectors that were never constructed.
                new (self) NativeRanker(view_of(ranks), view_of(id_ranks), view_of(priority),
                                        n_attrs);
            },
            "ranks"_a, "id_ranks"_a, "priority"_a, "n_attrs"_a)
        .def_prop_ro("n_documents", &NativeRanker::n_documents)
        .def(
            "rank",
            [](NativeRanker& self, const F64Array& scores, std::int32_t selection) {
                // self is not const because ranking rewrites the object's scratch buffers.
                return export_array(self.rank(view_of(scores), selection));
            },
            "scores"_a, "selection"_a = 0, "Rank every document; returns the permutation.")
        .def(
            "top_k",
            [](NativeRanker& self, const F64Array& scores, std::int32_t m, std::int32_t selection) {
                return export_array(self.top_k(view_of(scores), m, selection));
            },
            "scores"_a, "m"_a, "selection"_a = 3);
}

}  // namespace tfidf::bind
