// The summary of the rows that document-at-a-time scoring reads for queries
// of a few terms (daat.cpp): where each row's entries of each term range
// begin, how many rows hold each term, and where each row holds the terms
// that most rows hold. It depends on the rows alone, so every policy's view
// of one corpus shares it.
#pragma once

#include <cstdint>
#include <vector>

namespace tfidf {

struct IndexStorage;

// The terms are cut into kSegments ranges holding about equally many of the
// matrix's entries: range s is the terms from segment_bounds[s] (0 for
// s = 0) up to the next bound. For row d, entry kSegments * d + s of
// row_segments is the position within the row where its entries of range s
// begin; range s ends where range s + 1 begins, the last at the row's end.
// Entry 0 of a row is then always 0; a row too long for 16-bit positions has
// 1 there instead, and is searched whole.
//
// rows_with_term[t] is the number of rows of nonzero norm that hold term t.
// A row's norm is zero under every policy exactly when each of its squared
// values is +0.0: a policy sum of such squares is +0.0, and a policy sum of
// non-negative terms one of which is positive, infinite or NaN is never
// zero. So the count holds for every policy's norms.
//
// common_terms are, in ascending order, the (at most kCommonTerms) terms held
// by the most rows, each by at least one row in kCommonShare; entry
// n_docs * k + d of common_positions is where row d holds common term k,
// kAbsent where it does not, or kSearched where the row has more entries
// than positions below kSearched.
struct RowSummary {
    // 16 ranges: a row's summary is 32 bytes, half a cache line, and a term
    // is searched among about a sixteenth of the row's entries.
    static constexpr std::uint32_t kSegments = 16;
    // Common terms, at two bytes per row each: at most 16 bytes per row. A
    // term held by fewer than one row in eight is found faster from its
    // postings than from a position kept for every row.
    static constexpr std::uint64_t kCommonTerms = 8;
    static constexpr std::uint64_t kCommonShare = 8;
    static constexpr std::uint16_t kAbsent = 0xFFFF;
    static constexpr std::uint16_t kSearched = 0xFFFE;

    std::vector<std::int32_t> segment_bounds;
    std::vector<std::uint16_t> row_segments;
    std::vector<std::uint32_t> rows_with_term;
    std::vector<std::int32_t> common_terms;
    std::vector<std::uint16_t> common_positions;
};

RowSummary summarise_rows(const IndexStorage& storage);

}  // namespace tfidf
