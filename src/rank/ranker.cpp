#include "rank/ranker.hpp"

#include <algorithm>
#include <limits>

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
};

// The reversed order, for the heap strategy: the heap's top is then the best
// record and sorting the heap leaves the best records at the end.
struct Follows {
    bool operator()(const RankRecord& a, const RankRecord& b) const {
        return record_precedes(b, a);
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
}

void NativeRanker::prepare_records(ArrayView<double> scores) {
    if (scores.size != static_cast<std::uint64_t>(n_docs_))
        throw InvalidArgument("score count does not match the ranker's document count");
    validate_finite(scores);

    const auto n = static_cast<std::uint64_t>(n_docs_);
    record_buffer_.resize(n);
    // priority[j] < n_attrs and ranks holds n_attrs * n_docs entries, so
    // every row lies inside it; the offset is taken in 64 bits.
    const std::int32_t* rows[kMaxPriority] = {};
    for (std::uint64_t j = 0; j < priority_.size(); ++j)
        rows[j] = ranks_.data() + static_cast<std::uint64_t>(priority_[j]) * n;
    RankRecord* out = record_buffer_.data();
    const std::int32_t* ids = id_ranks_.data();
    switch (priority_.size()) {
        case 0: fill_records<0>(out, n, scores.data, rows, ids); break;
        case 1: fill_records<1>(out, n, scores.data, rows, ids); break;
        case 2: fill_records<2>(out, n, scores.data, rows, ids); break;
        case 3: fill_records<3>(out, n, scores.data, rows, ids); break;
        default: fill_records<4>(out, n, scores.data, rows, ids); break;
    }
}

namespace {

// Entry i of result = the document of record i, for as many as result holds.
void copy_documents(const std::vector<RankRecord>& records, std::vector<std::int32_t>& result) {
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = records[i].doc;
}

}  // namespace

std::vector<std::int32_t> NativeRanker::rank(ArrayView<double> scores, std::int32_t selection) {
    prepare_records(scores);
    std::vector<std::int32_t> result(record_buffer_.size());
    check_selection(selection);

    const auto first = record_buffer_.begin(), last = record_buffer_.end();
    switch (static_cast<SelectionStrategy>(selection)) {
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
    copy_documents(record_buffer_, result);
    return result;
}

std::vector<std::int32_t> NativeRanker::top_k(ArrayView<double> scores, std::int32_t m,
                                              std::int32_t selection) {
    prepare_records(scores);
    if (m < 0) throw InvalidArgument("m must be non-negative");
    const std::size_t n = record_buffer_.size();
    if (static_cast<std::uint64_t>(m) > n)
        throw InvalidArgument("m exceeds the number of ranked documents");
    std::vector<std::int32_t> result(static_cast<std::size_t>(m));
    check_selection(selection);

    const auto head = static_cast<std::size_t>(m);
    const auto first = record_buffer_.begin(), last = record_buffer_.end();
    const auto head_end = first + static_cast<std::ptrdiff_t>(head);
    switch (static_cast<SelectionStrategy>(selection)) {
        case SelectionStrategy::partial_sort:
            std::partial_sort(first, head_end, last, Precedes{});
            break;
        case SelectionStrategy::nth_element:
            if (head < n) std::nth_element(first, head_end, last, Precedes{});
            std::sort(first, head_end, Precedes{});
            break;
        default:
            std::sort(first, last, Precedes{});
            break;
    }
    copy_documents(record_buffer_, result);
    return result;
}

}  // namespace tfidf
