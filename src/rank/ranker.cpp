#include "rank/ranker.hpp"

#include <algorithm>
#include <limits>

#include "tfidf/bits.hpp"
#include "tfidf/codes.hpp"
#include "tfidf/errors.hpp"
#include "tfidf/validate.hpp"

namespace tfidf {

namespace {

constexpr std::uint64_t kMaxDocuments = std::numeric_limits<std::int32_t>::max();

std::vector<std::int32_t> copy_of(ArrayView<std::int32_t> values) {
    return std::vector<std::int32_t>(values.begin(), values.end());
}

// Comparators as types rather than function pointers, so that every
// algorithm instantiation inlines the comparison.
struct Precedes {
    bool operator()(const RankRecord& a, const RankRecord& b) const {
        return record_precedes(a, b);
    }
    bool operator()(const PackedRecord& a, const PackedRecord& b) const {
        return packed_precedes(a, b);
    }
};

// The reversed order, for the heap strategy: the heap's top is then the best
// record and sorting the heap leaves the best records at the end.
struct Follows {
    template <class Record>
    bool operator()(const Record& a, const Record& b) const {
        return Precedes{}(b, a);
    }
};


// Negative codes wrap to large unsigned values and are refused with the rest.
void check_selection(std::int32_t selection) {
    constexpr auto kLastCode = static_cast<std::uint32_t>(SelectionStrategy::bounded_heap);
    if (static_cast<std::uint32_t>(selection) > kLastCode)
        throw InvalidArgument("selection strategy out of range");
}

// Writes every record of [out, out + n): the rank rows of the priority
// attributes are resolved once, so the per-document loop only streams. The
// fields are stored straight into the buffer; assembling a record on the
// stack and copying it costs a store-forwarding stall per document.
template <std::uint64_t kSlots>
void fill_records(RankRecord* out, std::uint64_t n, const double* scores,
                  const std::int32_t* const* priority_rows, const std::int32_t* id_ranks) {
    const std::int32_t* rows[kMaxPriority] = {};
    for (std::uint64_t j = 0; j < kSlots; ++j) rows[j] = priority_rows[j];
    for (std::uint64_t d = 0; d < n; ++d) {
        RankRecord& r = out[d];
        r.negated_score = -scores[d];
        for (std::uint64_t j = 0; j < kSlots; ++j) r.attr_ranks[j] = rows[j][d];
        for (std::uint64_t j = kSlots; j < kMaxPriority; ++j) r.attr_ranks[j] = 0;
        r.id_rank = id_ranks[d];
        r.doc = static_cast<std::int32_t>(d);
    }
}

}  // namespace

NativeRanker::NativeRanker(ArrayView<std::int32_t> ranks, ArrayView<std::int32_t> id_ranks,
                           ArrayView<std::int32_t> priority, std::int32_t n_attrs) {
    // A longer array would not survive the conversion to a 32-bit count.
    if (id_ranks.size > kMaxDocuments)
        throw InvalidArgument("the corpus has more documents than a 32-bit count can hold");
    const auto n_docs = static_cast<std::int32_t>(id_ranks.size);
    if (n_docs == 0) throw InvalidArgument("cannot rank an empty corpus");
    if (n_attrs < 0) throw InvalidArgument("the rank matrix is not n_attrs * n_docs");
    if (n_attrs > 0) {
        if (ranks.size % static_cast<std::uint64_t>(n_attrs) != 0)
            throw InvalidArgument("the rank matrix is not n_attrs * n_docs");
        // Both factors are below 2^31, so the product cannot wrap.
        if (ranks.size != static_cast<std::uint64_t>(n_docs) * static_cast<std::uint64_t>(n_attrs))
            throw InvalidArgument("the rank matrix does not match n_docs");
    }
    if (priority.size > kMaxPriority)
        throw InvalidArgument("more attributes than the sort key can carry");

    n_docs_ = n_docs;
    n_attrs_ = n_attrs;
    ranks_ = copy_of(ranks);
    id_ranks_ = copy_of(id_ranks);
    priority_ = copy_of(priority);

    std::vector<unsigned char> seen(static_cast<std::size_t>(n_docs), 0);
    for (const std::int32_t id : id_ranks_) {
        if (id < 0 || id >= n_docs || seen[static_cast<std::size_t>(id)])
            throw InvalidArgument(
                "identifier ranks must be a bijection onto 0..n_docs-1; without that the sort key "
                "is not injective and the ranking is not uniquely determined");
        seen[static_cast<std::size_t>(id)] = 1;
    }
    // With n_attrs == 0 every entry fails here, so the unchecked rank matrix
    // is never read.
    for (const std::int32_t attr : priority_) {
        if (attr < 0 || attr >= n_attrs)
            throw InvalidArgument("priority names an attribute that does not exist");
    }
    pack_tiebreaks();
}

void NativeRanker::pack_tiebreaks() {
    const auto n = static_cast<std::uint64_t>(n_docs_);
    struct Field {
        const std::int32_t* column;
        std::int32_t minimum;
        unsigned width;
    };
    Field fields[kMaxPriority] = {};
    std::size_t n_fields = 0;
    const unsigned id_width = bit_length(n - 1);
    unsigned total = id_width;
    for (std::size_t j = 0; j < priority_.size(); ++j) {
        // A repeated attribute never decides: its first slot already did.
        if (std::find(priority_.begin(), priority_.begin() + static_cast<std::ptrdiff_t>(j),
                      priority_[j]) != priority_.begin() + static_cast<std::ptrdiff_t>(j))
            continue;
        const std::int32_t* column = ranks_.data() + static_cast<std::uint64_t>(priority_[j]) * n;
        const auto [lo, hi] = std::minmax_element(column, column + n);
        const unsigned width =
            bit_length(static_cast<std::uint64_t>(static_cast<std::int64_t>(*hi) - *lo));
        total += width;
        if (total > 64) return;  // the records keep their field-by-field form
        fields[n_fields++] = {column, *lo, width};
    }
    tiebreak_.resize(n);
    for (std::uint64_t d = 0; d < n; ++d) {
        std::uint64_t key = 0;
        for (std::size_t f = 0; f < n_fields; ++f)
            key = (key << fields[f].width) |
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(fields[f].column[d]) -
                                             fields[f].minimum);
        tiebreak_[d] = (key << id_width) | static_cast<std::uint64_t>(id_ranks_[d]);
    }
}

void NativeRanker::check_scores(ArrayView<double> scores) const {
    if (scores.size != static_cast<std::uint64_t>(n_docs_))
        throw InvalidArgument("score count does not match the ranker's document count");
    validate_finite(scores);
}

void NativeRanker::prepare_packed_records(ArrayView<double> scores) {
    packed_buffer_.resize(scores.size);
    PackedRecord* out = packed_buffer_.data();
    for (std::uint64_t d = 0; d < scores.size; ++d) out[d] = packed_record(scores, d);
}

std::array<const std::int32_t*, kMaxPriority> NativeRanker::priority_rows() const {
    // priority[j] < n_attrs and ranks holds n_attrs * n_docs entries, so
    // every row lies inside it; the offset is taken in 64 bits.
    std::array<const std::int32_t*, kMaxPriority> rows{};
    for (std::uint64_t j = 0; j < priority_.size(); ++j)
        rows[j] = ranks_.data() + static_cast<std::uint64_t>(priority_[j]) *
                                      static_cast<std::uint64_t>(n_docs_);
    return rows;
}

void NativeRanker::prepare_records(ArrayView<double> scores) {
    const auto n = static_cast<std::uint64_t>(n_docs_);
    record_buffer_.resize(n);
    const std::array<const std::int32_t*, kMaxPriority> rows = priority_rows();
    RankRecord* out = record_buffer_.data();
    const std::int32_t* ids = id_ranks_.data();
    switch (priority_.size()) {
        case 0: fill_records<0>(out, n, scores.data, rows.data(), ids); break;
        case 1: fill_records<1>(out, n, scores.data, rows.data(), ids); break;
        case 2: fill_records<2>(out, n, scores.data, rows.data(), ids); break;
        case 3: fill_records<3>(out, n, scores.data, rows.data(), ids); break;
        default: fill_records<4>(out, n, scores.data, rows.data(), ids); break;
    }
}

namespace {

// Entry i of result = the document of record i, for as many as result holds.
template <class Record>
void copy_documents(const std::vector<Record>& records, std::vector<std::int32_t>& result) {
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = records[i].doc;
}

template <class Record>
void order_all(std::vector<Record>& records, SelectionStrategy selection) {
    const auto first = records.begin(), last = records.end();
    switch (selection) {
        case SelectionStrategy::stable_sort:
            std::stable_sort(first, last, Precedes{});
            break;
        case SelectionStrategy::bounded_heap:
            std::make_heap(first, last, Follows{});
            std::sort_heap(first, last, Follows{});
            std::reverse(first, last);
            break;
        default:
            std::sort(first, last, Precedes{});
            break;
    }
}

// Puts the m best records, in order, at the front.
template <class Record>
void order_head(std::vector<Record>& records, std::size_t m, SelectionStrategy selection) {
    const auto first = records.begin(), last = records.end();
    const auto head_end = first + static_cast<std::ptrdiff_t>(m);
    switch (selection) {
        case SelectionStrategy::partial_sort:
            std::partial_sort(first, head_end, last, Precedes{});
            break;
        case SelectionStrategy::nth_element:
            if (m < records.size()) std::nth_element(first, head_end, last, Precedes{});
            std::sort(first, head_end, Precedes{});
            break;
        default:
            std::sort(first, last, Precedes{});
            break;
    }
}

// The selection strategies exist so that a short head costs less than a full
// sort. For a head of at most 1/kShortHead of the documents they run on
// candidates only: records are collected while they rank before the m-th
// best collected so far, and whenever 2m + 64 are held the best m are kept.
// Every record left out has m records ranking before it, and the key is
// injective, so the candidates hold exactly the m best records.
constexpr std::size_t kShortHead = 8;

template <class Record, class MakeRecord>
void collect_candidates(std::vector<Record>& candidates, std::uint64_t n, std::size_t m,
                        MakeRecord make_record) {
    const std::size_t capacity = 2 * m + 64;
    candidates.clear();
    candidates.reserve(capacity);
    Record threshold{};
    bool bounded = false;
    for (std::uint64_t d = 0; d < n; ++d) {
        const Record r = make_record(d);
        if (bounded && !Precedes{}(r, threshold)) continue;
        candidates.push_back(r);
        if (candidates.size() == capacity) {
            const auto mth = candidates.begin() + static_cast<std::ptrdiff_t>(m - 1);
            std::nth_element(candidates.begin(), mth, candidates.end(), Precedes{});
            candidates.resize(m);
            threshold = candidates[m - 1];
            bounded = true;
        }
    }
}

}  // namespace

template <class Order>
void NativeRanker::arrange(ArrayView<double> scores, std::size_t candidates_for,
                           std::vector<std::int32_t>& result, Order order) {
    const std::uint64_t n = scores.size;
    if (packed()) {
        if (candidates_for == 0) {
            prepare_packed_records(scores);
        } else {
            collect_candidates(packed_buffer_, n, candidates_for,
                               [&](std::uint64_t d) { return packed_record(scores, d); });
        }
        order(packed_buffer_);
        copy_documents(packed_buffer_, result);
    } else {
        if (candidates_for == 0) {
            prepare_records(scores);
        } else {
            const std::array<const std::int32_t*, kMaxPriority> rows = priority_rows();
            collect_candidates(record_buffer_, n, candidates_for, [&](std::uint64_t d) {
                RankRecord r{-scores[d], {0, 0, 0, 0}, id_ranks_[d], static_cast<std::int32_t>(d)};
                for (std::size_t j = 0; j < priority_.size(); ++j) r.attr_ranks[j] = rows[j][d];
                return r;
            });
        }
        order(record_buffer_);
        copy_documents(record_buffer_, result);
    }
}

std::vector<std::int32_t> NativeRanker::rank(ArrayView<double> scores, std::int32_t selection) {
    check_scores(scores);
    std::vector<std::int32_t> result(scores.size);
    arrange(scores, 0, result, [selection](auto& records) {
        check_selection(selection);
        order_all(records, static_cast<SelectionStrategy>(selection));
    });
    return result;
}

std::vector<std::int32_t> NativeRanker::top_k(ArrayView<double> scores, std::int32_t m,
                                              std::int32_t selection) {
    check_scores(scores);
    if (m < 0) throw InvalidArgument("m must be non-negative");
    const std::uint64_t n = scores.size;
    if (static_cast<std::uint64_t>(m) > n)
        throw InvalidArgument("m exceeds the number of ranked documents");
    std::vector<std::int32_t> result(static_cast<std::size_t>(m));
    check_selection(selection);

    const auto head = static_cast<std::size_t>(m);
    const auto strategy = static_cast<SelectionStrategy>(selection);
    const bool selective =
        strategy == SelectionStrategy::partial_sort || strategy == SelectionStrategy::nth_element;
    const bool from_candidates = selective && head > 0 && head <= n / kShortHead;
    arrange(scores, from_candidates ? head : 0, result,
            [head, strategy](auto& records) { order_head(records, head, strategy); });
    return result;
}

}  // namespace tfidf
