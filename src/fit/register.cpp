/*
 * Binds the term table to Python and turns each analysed chunk into a tuple of arrays and bytes. A
 * call borrows views of the caller's text and arrays, lets the table number and count the tokens,
 * then moves the counts out and copies the newly added terms. The table outlives the call, so
 * numbers stay the same from one chunk to the next.
 */
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>

#include "fit/term_table.hpp"
#include "module/binding.hpp"

namespace tfidf::bind {

namespace {

// Takes the size from the object, not from a terminator, because tokenised text contains NUL
// bytes. The view owns nothing and lasts only as long as the bytes object.
std::string_view bytes_view(const nb::bytes& bytes) { return {bytes.c_str(), bytes.size()}; }

// (lengths, row_sizes, entry_terms, entry_counts, the added terms each ended by
// NUL). Where the results cannot be made, the table takes back the chunk's
// terms, so that it is as if the chunk never came.
auto export_chunk(TermTable& table, ChunkTerms&& chunk) {
    const std::int64_t first_added = chunk.first_added;
    try {
        const std::vector<char> added = table.terms_from(first_added);
        return std::make_tuple(export_array(std::move(chunk.lengths)),
                               export_array(std::move(chunk.row_sizes)),
                               export_array(std::move(chunk.entry_terms)),
                               export_array(std::move(chunk.entry_counts)),
                               nb::bytes(added.data(), added.size()));
    } catch (...) {
        // If the terms stayed, a later chunk would find them already numbered and leave them out
        // of its added terms, so the caller would never receive them.
        table.forget_from(first_added);
        throw;
    }
}

}  // namespace

void register_fit(nb::module_& m) {
    // A true result means the class needs no second definition, so the rest is skipped.
    if (reuse_registered_class<TermTable>(m, "_TermTable")) return;
    nb::class_<TermTable>(m, "_TermTable",
                          "Terms numbered in the order first met, for the fit's analysis.")
        .def(nb::init<>())
        .def("__len__", &TermTable::size)
        .def(
            "analyse",
            [](TermTable& table, const nb::bytes& text, const I64Array& offsets,
               const I64Array& tokenised, const I32Array& code_points, const I32Array& lowered) {
                const CharacterMap characters{view_of(code_points), view_of(lowered)};
                return export_chunk(table, table.analyse(bytes_view(text), view_of(offsets),
                                                         view_of(tokenised), characters));
            },
            "text"_a, "offsets"_a, "tokenised"_a, "code_points"_a, "lowered"_a,
            "Counts of the UTF-8 documents text[offsets[d]:offsets[d + 1]]: (lengths,\n"
            "row_sizes, entry_terms, entry_counts, added terms each ended by a NUL byte).\n"
            "The documents listed in `tokenised` hold their tokens, each ended by a NUL\n"
            "byte; the others are lower-cased and their tokens are the runs of two or more\n"
            "word characters: [A-Za-z0-9_], and each character beyond ASCII whose code\n"
            "point is in `code_points` and whose `lowered` is not -1, taken as that.");
}

}  // namespace tfidf::bind
