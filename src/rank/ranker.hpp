// NativeRanker: one corpus's tie-break ranks and one operator's priority.
//
// A document's composite sort key is (-score, rank under each priority
// attribute in priority order, identifier rank), compared field by field,
// every field ascending. Identifier ranks are a bijection onto 0..n_docs-1,
// so no two keys are equal and every selection strategy gives the same order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tfidf/array_view.hpp"
#include "tfidf/bits.hpp"

namespace tfidf {

// Most priority attributes a sort key carries.
inline constexpr std::uint64_t kMaxPriority = 4;

// One document's sort key plus its index, prepared once per ranking call so
// that sorting moves and compares fixed-size records and never looks
// anything up in the rank matrix.
struct RankRecord {
    double negated_score;  // ascending order on it is descending order on score
    std::int32_t attr_ranks[kMaxPriority];  // unused slots hold 0 in every record
    std::int32_t id_rank;
    std::int32_t doc;  // carried along, never compared
};
static_assert(sizeof(RankRecord) == 32, "sorting moves whole records: keep them small");

// True when record a ranks strictly before record b. Scores are finite here,
// and +0.0 and -0.0 compare equal, so the tie-break fields decide them.
inline bool record_precedes(const RankRecord& a, const RankRecord& b) {
    if (a.negated_score != b.negated_score) return a.negated_score < b.negated_score;
    for (std::uint64_t slot = 0; slot < kMaxPriority; ++slot) {
        if (a.attr_ranks[slot] != b.attr_ranks[slot])
            return a.attr_ranks[slot] < b.attr_ranks[slot];
    }
    return a.id_rank < b.id_rank;
}

// The same key in two unsigned integers, used when the tie-break fields fit
// in 64 bits: the score mapped to an integer whose ascending order is the
// descending order of scores (+0.0 and -0.0 share one value), and the
// tie-break fields packed in priority order, each offset by its column's
// minimum. Comparing the two integers orders records exactly as
// record_precedes does, with fewer and cheaper comparisons.
struct PackedRecord {
    std::uint64_t score_key;
    std::uint64_t tiebreak;
    std::int32_t doc;
};

inline bool packed_precedes(const PackedRecord& a, const PackedRecord& b) {
    if (a.score_key != b.score_key) return a.score_key < b.score_key;
    return a.tiebreak < b.tiebreak;
}

class NativeRanker {
public:
    // ranks is attribute-major: the rank of document d under attribute a is
    // ranks[a * n_docs + d]. Validates everything, then copies the arrays.
    NativeRanker(ArrayView<std::int32_t> ranks, ArrayView<std::int32_t> id_ranks,
                 ArrayView<std::int32_t> priority, std::int32_t n_attrs);

    std::int32_t n_documents() const { return n_docs_; }
    std::int32_t n_attributes() const { return n_attrs_; }

    // Every document index, best first.
    std::vector<std::int32_t> rank(ArrayView<double> scores, std::int32_t selection);
    // The first m entries of rank(scores, ...), whatever the strategy.
    std::vector<std::int32_t> top_k(ArrayView<double> scores, std::int32_t m,
                                    std::int32_t selection);

private:
    // The score count and finiteness checks of every ranking call.
    void check_scores(ArrayView<double> scores) const;
    // Rewrites record_buffer_ with one record per document, in document order.
    void prepare_records(ArrayView<double> scores);
    void prepare_packed_records(ArrayView<double> scores);
    // The rows of the rank matrix that the priority names, in priority order.
    std::array<const std::int32_t*, kMaxPriority> priority_rows() const;
    PackedRecord packed_record(ArrayView<double> scores, std::uint64_t d) const {
        return {descending_key(scores[d]), tiebreak_[d], static_cast<std::int32_t>(d)};
    }
    // Fills the record buffer of the form in use, with every document, or
    // with the candidates for the best `candidates_for` when that is not 0;
    // `order` then arranges the buffer, and its leading documents fill result.
    template <class Order>
    void arrange(ArrayView<double> scores, std::size_t candidates_for,
                 std::vector<std::int32_t>& result, Order order);
    // Packs the tie-break fields of every document into tiebreak_ when they
    // fit in 64 bits.
    void pack_tiebreaks();
    bool packed() const { return !tiebreak_.empty(); }

    std::vector<std::int32_t> ranks_;
    std::vector<std::int32_t> id_ranks_;
    std::int32_t n_docs_ = 0;
    std::int32_t n_attrs_ = 0;
    std::vector<std::int32_t> priority_;
    // Scratch reused by every ranking call; its contents mean nothing between
    // calls. Calls on one ranker never overlap: they all hold the interpreter
    // lock, which the module never releases.
    std::vector<RankRecord> record_buffer_;
    // Per document, the packed tie-break fields (empty when they do not fit),
    // and the record buffer of the packed form.
    std::vector<std::uint64_t> tiebreak_;
    std::vector<PackedRecord> packed_buffer_;
};

}  // namespace tfidf
