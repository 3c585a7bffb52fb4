/*
 * Splits a chunk of documents into tokens, gives each distinct token a lasting number and counts
 * the numbers per document. Input is checked first; then count_chunk runs a callback for each
 * document that fills a list of term numbers, which it sorts and turns into counts. Numbers come
 * from a hash table with linear probing whose slots point into one arena of term bytes, with the
 * starts marking where each term begins. A failure part way through a chunk rolls the table back
 * to the terms it held before.
 */
#include "fit/term_table.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace tfidf {

namespace {

enum class ByteKind : std::uint8_t { other, word };

// Evaluated at compile time into a 256-entry table, so classifying a byte is a single load,
// independent of the locale.
constexpr std::array<ByteKind, 256> byte_kinds() {
    std::array<ByteKind, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_';
        kinds[c] = word ? ByteKind::word : ByteKind::other;
    }
    return kinds;
}

constexpr std::array<ByteKind, 256> kByteKinds = byte_kinds();

// Plain char may be signed; without the cast a byte such as 0xC3 could become a negative index.
ByteKind kind_of(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Eight bytes at a time; a short token (most are) takes one or two rounds.
std::uint64_t hash_of(std::string_view bytes) {
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    // The length seeds the hash because the tail below is padded with zeros: without it, a
    // one-byte token and the same byte followed by NUL would hash alike.
    std::uint64_t h = bytes.size() * kMultiplier;
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word = 0;
        // memcpy reads the eight bytes whatever their alignment. An 11-byte token takes one round
        // here and leaves 3 bytes for the tail.
        std::memcpy(&word, bytes.data() + at, 8);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    if (at < bytes.size()) std::memcpy(&tail, bytes.data() + at, bytes.size() - at);
    h = (h ^ tail) * kMultiplier;
    h ^= h >> 32;
    // The table uses only the high half of the result, both to choose the slot and to compare, so
    // the last steps spread the input's bits over the whole word.
    h *= 0xd6e8feb86659fd93ULL;
    return h ^ (h >> 32);
}

constexpr std::uint64_t kNumberMask = 0xffffffffULL;

std::uint32_t fragment_of(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }

void check_offsets(ArrayView<std::int64_t> offsets, std::size_t text_size) {
    if (offsets.empty()) throw std::invalid_argument("offsets: at least one offset is needed");
    if (offsets[0] < 0) throw std::invalid_argument("offsets: a negative offset");
    for (std::uint64_t d = 1; d < offsets.size; ++d)
        if (offsets[d] < offsets[d - 1])
            throw std::invalid_argument("offsets: a document ends before it begins");
    // With the first offset not negative and the rest never descending, the last one is the
    // largest, so this single comparison bounds them all and the cast cannot wrap.
    if (static_cast<std::uint64_t>(offsets[offsets.size - 1]) > text_size)
        throw std::invalid_argument("offsets: a document ends beyond the text");
}

}  // namespace

// There is always one more start than there are terms, so starts_[i + 1] exists for the last term
// too. The view points into the arena and is invalid once the arena reallocates.
std::string_view TermTable::term(std::int64_t number) const {
    const auto i = static_cast<std::size_t>(number);
    return {arena_.data() + starts_[i], starts_[i + 1] - starts_[i]};
}

std::vector<char> TermTable::terms_from(std::int64_t first) const {
    const std::uint64_t begin = starts_[static_cast<std::size_t>(first)];
    std::vector<char> terms;
    // The exact size: the terms' bytes plus one NUL each. Terms of 2 and 3 bytes need 5 + 2 = 7.
    terms.reserve(arena_.size() - begin + static_cast<std::size_t>(size() - first));
    for (std::int64_t i = first; i < size(); ++i) {
        const std::string_view t = term(i);
        terms.insert(terms.end(), t.begin(), t.end());
        terms.push_back('\0');
    }
    return terms;
}

// Puts a term in the first free slot from its home position, without looking for duplicates. Only
// the high half of the hash is used, which is why a rehash can pass a stored fragment with zeros
// below it. A free slot must exist, or the loop would not end.
void TermTable::place(std::uint32_t index, std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t fragment = static_cast<std::uint32_t>(hash >> 32);
    std::size_t at = fragment & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    // Storing the number plus one keeps 0 for empty slots: term 0 is stored with a low half of 1.
    slots_[at] = (static_cast<std::uint64_t>(fragment) << 32) | (index + 1ULL);
}

// Everything a new term needs is allocated first, so that adding it cannot fail
// halfway: the slots are grown (kept at most three quarters full) and rehashed
// from the fragments they hold, the arena and the starts reserved.
void TermTable::make_room_for(std::size_t token_size) {
    const auto terms = static_cast<std::size_t>(size());
    if (terms >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("the term table holds as many terms as int32 numbers");
    // With 64 slots the 48th term still fits (48 * 4 = 192 = 64 * 3); the 49th gives 196 and
    // doubles them to 128. A table without slots gets 64 here.
    if ((terms + 1) * 4 > slots_.size() * 3) {
        std::vector<std::uint64_t> grown(std::max<std::size_t>(64, slots_.size() * 2), 0);
        grown.swap(slots_);
        for (const std::uint64_t slot : grown)
            if (slot != 0)
                place(static_cast<std::uint32_t>((slot & kNumberMask) - 1),
                      static_cast<std::uint64_t>(fragment_of(slot)) << 32);
    }
    // At least doubling the capacity keeps the total copying proportional to the bytes held;
    // reserving just enough each time could copy the arena for every new term.
    if (arena_.capacity() - arena_.size() < token_size)
        arena_.reserve(std::max(arena_.capacity() * 2, arena_.size() + token_size));
    if (starts_.capacity() == starts_.size()) starts_.reserve(starts_.size() * 2);
}

// Returns the token's existing number or adds it under the next one. Probing ends at an empty
// slot, which the load limit guarantees. The token must not point into the arena, which may move
// before it is copied.
std::int32_t TermTable::number(std::string_view token, std::uint64_t hash) {
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        const std::uint32_t fragment = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t at = fragment & mask; slots_[at] != 0; at = (at + 1) & mask) {
            const std::uint64_t slot = slots_[at];
            if (fragment_of(slot) != fragment) continue;
            const auto index = static_cast<std::int64_t>((slot & kNumberMask) - 1);
            // Different tokens can share a fragment, so only comparing the bytes settles a match.
            if (term(index) == token) return static_cast<std::int32_t>(index);
        }
    }
    make_room_for(token.size());
    const auto index = static_cast<std::uint32_t>(size());
    arena_.insert(arena_.end(), token.begin(), token.end());
    starts_.push_back(arena_.size());
    place(index, hash);
    return static_cast<std::int32_t>(index);
}

// Takes back the terms from `first` on (a chunk that failed part way, or whose
// results could not be made), so that the table holds what it held before the
// chunk. Allocates nothing.
void TermTable::forget_from(std::int64_t first) noexcept {
    arena_.resize(starts_[static_cast<std::size_t>(first)]);
    starts_.resize(static_cast<std::size_t>(first) + 1);
    // Clearing single slots would break probe chains that run across them and hide terms that
    // remain, so the index is rebuilt from the terms kept. A table without slots has no terms, and
    // the loop does nothing.
    std::fill(slots_.begin(), slots_.end(), 0);
    for (std::int64_t i = 0; i < size(); ++i)
        place(static_cast<std::uint32_t>(i), hash_of(term(i)));
}

template <class EachDocument>
ChunkTerms TermTable::count_chunk(std::int64_t n_docs, EachDocument&& each_document) {
    ChunkTerms chunk;
    // Must be read before any document is numbered, since it marks where a rollback cuts.
    chunk.first_added = size();
    try {
        chunk.lengths.reserve(static_cast<std::size_t>(n_docs));
        chunk.row_sizes.reserve(static_cast<std::size_t>(n_docs));
        std::vector<std::int32_t> ids;
        for (std::int64_t d = 0; d < n_docs; ++d) {
            ids.clear();
            each_document(d, ids);
            // Sorting brings equal numbers together for the run count below. Ids 5, 2, 5 become
            // entries (2, 1) and (5, 2), with length 3 and row size 2.
            std::sort(ids.begin(), ids.end());
            const std::size_t before = chunk.entry_terms.size();
            for (std::size_t i = 0; i < ids.size();) {
                std::size_t j = i + 1;
                while (j < ids.size() && ids[j] == ids[i]) ++j;
                chunk.entry_terms.push_back(ids[i]);
                chunk.entry_counts.push_back(static_cast<std::int32_t>(j - i));
                i = j;
            }
            chunk.lengths.push_back(static_cast<std::int64_t>(ids.size()));
            chunk.row_sizes.push_back(static_cast<std::int64_t>(chunk.entry_terms.size() - before));
        }
    } catch (...) {
        forget_from(chunk.first_added);
        throw;
    }
    return chunk;
}

namespace {

void check_character_map(const CharacterMap& map) {
    if (map.code_points.size != map.lowered.size)
        throw std::invalid_argument("characters: as many lowered characters as code points needed");
    // Strict ascent is what the binary search in lowered_of relies on, and it rules out
    // duplicates. Of the negative values only -1 is accepted, as the mark for no word character.
    for (std::uint64_t i = 0; i < map.code_points.size; ++i) {
        if (map.code_points[i] < 0x80 || map.code_points[i] > 0x10ffff ||
            (i > 0 && map.code_points[i] <= map.code_points[i - 1]))
            throw std::invalid_argument("characters: code points beyond ASCII, ascending, needed");
        if (map.lowered[i] < -1 || map.lowered[i] > 0x10ffff)
            throw std::invalid_argument("characters: a lowered character out of range");
    }
}

// analyse walks this list with one cursor that only moves forward, so a repeated or descending
// number would block it and leave later entries unmatched.
void check_tokenised(ArrayView<std::int64_t> tokenised, std::uint64_t n_docs) {
    for (std::uint64_t i = 0; i < tokenised.size; ++i)
        if (tokenised[i] < 0 || static_cast<std::uint64_t>(tokenised[i]) >= n_docs ||
            (i > 0 && tokenised[i] <= tokenised[i - 1]))
            throw std::invalid_argument("tokenised: ascending document numbers needed");
}

// The code point at p (a lead byte beyond ASCII) and the bytes it takes.
std::pair<std::int32_t, int> decode_utf8(const char* p, const char* end) {
    const auto lead = static_cast<unsigned char>(*p);
    // A continuation byte (0x80 to 0xbf) cannot start a character and gets size 0, which is
    // refused, as is a character cut off by the end.
    const int size = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    if (size == 0 || end - p < size) throw std::invalid_argument("text: malformed UTF-8");
    // The mask drops the length marker: 0x1f, 0x0f or 0x07 for two, three or four bytes. For C3 A9
    // the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
    std::int32_t code_point = lead & (0x7f >> size);
    for (int k = 1; k < size; ++k) {
        const auto next = static_cast<unsigned char>(p[k]);
        if ((next & 0xc0) != 0x80) throw std::invalid_argument("text: malformed UTF-8");
        code_point = (code_point << 6) | (next & 0x3f);
    }
    return {code_point, size};
}

// Writes one to four bytes by range. 0xE9 takes two: 0xc0 | 3 = C3, then 0x80 | 0x29 = A9. The
// one-byte case also serves characters beyond ASCII that the map lowers into ASCII.
void append_utf8(std::string& out, std::int32_t code_point) {
    const auto c = static_cast<std::uint32_t>(code_point);
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

}  // namespace

std::int32_t CharacterMap::lowered_of(std::int32_t code_point) const {
    const std::int32_t* found =
        std::lower_bound(code_points.begin(), code_points.end(), code_point);
    // A missing character is an error, unlike one mapped to -1, so an incomplete map cannot
    // silently split tokens.
    if (found == code_points.end() || *found != code_point)
        throw std::invalid_argument("text: a character beyond ASCII missing from the characters");
    return lowered[static_cast<std::uint64_t>(found - code_points.begin())];
}

ChunkTerms TermTable::analyse(std::string_view text, ArrayView<std::int64_t> offsets,
                              ArrayView<std::int64_t> tokenised, const CharacterMap& characters) {
    // This check comes first because the next line subtracts one from the number of offsets, which
    // would wrap around if there were none.
    check_offsets(offsets, text.size());
    check_tokenised(tokenised, offsets.size - 1);
    check_character_map(characters);
    std::string token;
    // The cursor is shared by all calls of the callback and depends on count_chunk visiting
    // documents in ascending order.
    std::uint64_t next_tokenised = 0;
    return count_chunk(static_cast<std::int64_t>(offsets.size) - 1,
                       [&](std::int64_t d, std::vector<std::int32_t>& ids) {
        const char* p = text.data() + offsets[static_cast<std::uint64_t>(d)];
        const char* const end = text.data() + offsets[static_cast<std::uint64_t>(d) + 1];
        if (next_tokenised < tokenised.size && tokenised[next_tokenised] == d) {
            ++next_tokenised;
            number_tokenised(p, end, ids);
            return;
        }
        token.clear();
        // Counts characters, not bytes: a lone character of two bytes still falls short of the
        // minimum of two.
        std::size_t characters_in_token = 0;
        const auto end_token = [&] {
            if (characters_in_token >= 2) ids.push_back(number(token, hash_of(token)));
            token.clear();
            characters_in_token = 0;
        };
        while (p < end) {
            std::int32_t word_character = -1;
            if (static_cast<unsigned char>(*p) < 0x80) {
                if (kind_of(*p) == ByteKind::word) word_character = ascii_lower(*p);
                ++p;
            } else {
                // The limit is this document's end, so a character split between two documents
                // counts as malformed instead of being read across the boundary.
                const auto [code_point, size] = decode_utf8(p, end);
                word_character = characters.lowered_of(code_point);
                p += size;
            }
            if (word_character < 0) {
                end_token();
                continue;
            }
            append_utf8(token, word_character);
            ++characters_in_token;
        }
        // A token that runs up to the document's end has no separator after it and would otherwise
        // be lost.
        end_token();
    });
}

void TermTable::number_tokenised(const char* p, const char* end, std::vector<std::int32_t>& ids) {
    // A NUL as the last byte guarantees that every memchr below finds one, so its result needs no
    // null check. An empty document passes and yields no tokens.
    if (p < end && end[-1] != '\0')
        throw std::invalid_argument("text: a tokenised document's last token not ended by NUL");
    while (p < end) {
        const auto* nul =
            static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
        const std::string_view t(p, static_cast<std::size_t>(nul - p));
        // The caller's tokens are numbered as they stand, with no lower-casing and no minimum
        // length.
        ids.push_back(number(t, hash_of(t)));
        p = nul + 1;
    }
}

}  // namespace tfidf
