// Term numbering for the fit's text analysis: a table of UTF-8 terms, each
// numbered in the order the table first met it, and the counts of one chunk
// of documents made through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tfidf/array_view.hpp"

namespace tfidf {

// One chunk analysed: per document its token count and the number of its
// distinct terms; per entry the term's number (ascending within a document)
// and how often the document holds it. The terms numbered from `first_added`
// on are the ones the chunk added.
struct ChunkTerms {
    std::vector<std::int64_t> lengths;
    std::vector<std::int64_t> row_sizes;
    std::vector<std::int32_t> entry_terms;
    std::vector<std::int32_t> entry_counts;
    std::int64_t first_added = 0;
};

class TermTable {
public:
    std::int64_t size() const { return static_cast<std::int64_t>(starts_.size()) - 1; }
    std::string_view term(std::int64_t number) const;
    // The terms from `first` on, each followed by a NUL byte.
    std::vector<char> terms_from(std::int64_t first) const;

    // ASCII documents, document d being text[offsets[d], offsets[d + 1]):
    // each lower-cased, its tokens the runs of two or more of [A-Za-z0-9_].
    ChunkTerms analyse_ascii(std::string_view text, ArrayView<std::int64_t> offsets);
    // Documents already tokenised: their tokens one after another in `tokens`,
    // each ended by a NUL byte, `lengths[d]` of them for document d.
    ChunkTerms number_tokens(std::string_view tokens, ArrayView<std::int64_t> lengths);

private:
    template <class EachDocument>
    ChunkTerms count_chunk(std::int64_t n_docs, EachDocument&& each_document);
    std::int32_t number(std::string_view token, std::uint64_t hash);
    void make_room_for(std::size_t token_size);
    void place(std::uint32_t index, std::uint64_t hash);
    void forget_from(std::int64_t first) noexcept;

    std::vector<char> arena_;                  // the terms, one after another
    std::vector<std::uint64_t> starts_{0};     // term i is arena_[starts_[i], starts_[i + 1])
    std::vector<std::uint64_t> slots_;         // (hash high half << 32) | (number + 1); 0 empty
};

}  // namespace tfidf
