// The postings of the inverted index as one array of 12-byte records: the
// document number, then the 8 bytes of its value.
//
// Building the index places every stored entry at a position that depends on
// its term; for the many rare terms each entry lands on a cache line of its
// own. With the document and the value side by side one record dirties one
// line (two in one case of eight, where a record spans a line boundary),
// where two separate arrays would dirty one line in each. Records are kept in
// 32-bit words, so a value starts 4-byte aligned: it is copied in and out as
// bytes, never read through a double pointer.
#pragma once

#include <cstdint>
#include <cstring>

namespace tfidf {

constexpr std::int64_t kPostingWords = 3;  // document, then the value's two halves
static_assert(sizeof(double) == 2 * sizeof(std::uint32_t));

// Read-only access to the records of one index.
struct PostingRecords {
    const std::uint32_t* words;

    std::int32_t doc(std::int64_t p) const {
        return static_cast<std::int32_t>(words[kPostingWords * p]);
    }
    double value(std::int64_t p) const {
        double v;
        std::memcpy(&v, words + kPostingWords * p + 1, sizeof v);
        return v;
    }
};

// Writes the record of posting p.
inline void put_posting(std::uint32_t* words, std::int64_t p, std::int32_t doc, double value) {
    std::uint32_t* record = words + kPostingWords * p;
    record[0] = static_cast<std::uint32_t>(doc);  // document numbers are never negative
    std::memcpy(record + 1, &value, sizeof value);
}

}  // namespace tfidf
