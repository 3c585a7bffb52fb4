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

// Characters beyond ASCII, each with what lower-casing makes of it: the code
// points (ascending) and, for each, the word character it becomes, or -1
// where it becomes no word character. Lower-casing every character alone
// must be lower-casing the text.
struct CharacterMap {
    ArrayView<std::int32_t> code_points;
    ArrayView<std::int32_t> lowered;

    // The lowered word character of `code_point`, or -1; invalid_argument
    // where the map lacks it.
    std::int32_t lowered_of(std::int32_t code_point) const;
};

class TermTable {
public:
    std::int64_t size() const { return static_cast<std::int64_t>(starts_.size()) - 1; }
    std::string_view term(std::int64_t number) const;
    // The terms from `first` on, each followed by a NUL byte.
    std::vector<char> terms_from(std::int64_t first) const;

    // Documents d = 0, 1, ... in UTF-8, document d being text[offsets[d],
    // offsets[d + 1]). Those listed in `tokenised` (ascending) are already
    // tokenised: their tokens one after another, each ended by a NUL byte. The
    // others are lower-cased and tokenised here, their tokens the runs of two
    // or more word characters: [A-Za-z0-9_] in ASCII, and the characters
    // beyond ASCII that `characters` maps to a word character.
    ChunkTerms analyse(std::string_view text, ArrayView<std::int64_t> offsets,
                       ArrayView<std::int64_t> tokenised, const CharacterMap& characters);
    // Takes back the terms from `first` on: what a chunk added, where what
    // was made of it could not be handed over. Allocates nothing.
    void forget_from(std::int64_t first) noexcept;

private:
    template <class EachDocument>
    ChunkTerms count_chunk(std::int64_t n_docs, EachDocument&& each_document);
    void number_tokenised(const char* p, const char* end, std::vector<std::int32_t>& ids);
    std::int32_t number(std::string_view token, std::uint64_t hash);
    void make_room_for(std::size_t token_size);
    void place(std::uint32_t index, std::uint64_t hash);

    std::vector<char> arena_;                  // the terms, one after another
    std::vector<std::uint64_t> starts_{0};     // term i is arena_[starts_[i], starts_[i + 1])
    std::vector<std::uint64_t> slots_;         // (hash high half << 32) | (number + 1); 0 empty
};

}  // namespace tfidf
