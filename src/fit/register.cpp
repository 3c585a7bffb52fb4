#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>

#include "fit/term_table.hpp"
#include "module/binding.hpp"

namespace tfidf::bind {

namespace {

std::string_view bytes_view(const nb::bytes& bytes) { return {bytes.c_str(), bytes.size()}; }

// (lengths, row_sizes, entry_terms, entry_counts, the added terms each ended by NUL)
auto export_chunk(const TermTable& table, ChunkTerms&& chunk) {
    const std::vector<char> added = table.terms_from(chunk.first_added);
    return std::make_tuple(export_array(std::move(chunk.lengths)),
                           export_array(std::move(chunk.row_sizes)),
                           export_array(std::move(chunk.entry_terms)),
                           export_array(std::move(chunk.entry_counts)),
                           nb::bytes(added.data(), added.size()));
}

}  // namespace

void register_fit(nb::module_& m) {
    if (reuse_registered_class<TermTable>(m, "_TermTable")) return;
    nb::class_<TermTable>(m, "_TermTable",
                          "Terms numbered in the order first met, for the fit's analysis.")
        .def(nb::init<>())
        .def("__len__", &TermTable::size)
        .def(
            "analyse_ascii",
            [](TermTable& table, const nb::bytes& text, const I64Array& offsets) {
                return export_chunk(table, table.analyse_ascii(bytes_view(text), view_of(offsets)));
            },
            "text"_a, "offsets"_a,
            "Counts of ASCII documents text[offsets[d]:offsets[d + 1]], lower-cased, their\n"
            "tokens the runs of two or more word characters: (lengths, row_sizes,\n"
            "entry_terms, entry_counts, added terms each ended by a NUL byte).")
        .def(
            "number_tokens",
            [](TermTable& table, const nb::bytes& tokens, const I64Array& lengths) {
                return export_chunk(table,
                                    table.number_tokens(bytes_view(tokens), view_of(lengths)));
            },
            "tokens"_a, "lengths"_a,
            "The same counts of documents already tokenised: their UTF-8 tokens, each\n"
            "ended by a NUL byte, lengths[d] of them for document d.");
}

}  // namespace tfidf::bind
