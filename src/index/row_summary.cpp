/*
 * Builds, from a corpus's CSR rows, tables that narrow or replace the search for a term within a
 * row. A first pass counts each term's entries, once over all rows and once over rows that can
 * have a nonzero norm. The full counts fix the range bounds and the common terms, and two further
 * passes record 16-bit positions against them. Column indices must lie in [0, n_terms) and ascend
 * within each row.
 */
#include "index/row_summary.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "index/index.hpp"

namespace tfidf {

namespace {

using Summary = RowSummary;

// Whether row d has a nonzero norm under every policy (see RowSummary):
// some squared value is not +0.0.
bool scored(const IndexStorage& s, std::int32_t d) {
    for (std::int64_t k = s.indptr[d]; k < s.indptr[d + 1]; ++k) {
        const double v = s.values[static_cast<std::uint64_t>(k)];
        // The square is tested, not the value: 1e-200 is nonzero but its square underflows to 0,
        // so it does not count. NaN compares unequal to 0 and does count.
        if (!(v * v == 0.0)) return true;
    }
    return false;
}

// The bounds of the kSegments ranges, from the number of entries of each term.
std::vector<std::int32_t> segment_bounds(const std::vector<std::uint32_t>& count,
                                         std::uint64_t total) {
    std::vector<std::int32_t> bounds(Summary::kSegments, 0);
    const auto n_terms = static_cast<std::int32_t>(count.size());
    std::uint64_t below = 0;  // entries of the terms below t
    std::uint32_t s = 1;
    // Bound s is the first term with at least s/16 of all entries below it. With total = 32 and a
    // first term of 5 entries, t = 1 has 5 * 16 = 80 below, which passes 32 and 64 but not 96:
    // bounds 1 and 2 both become 1, and range 1 is empty. Bounds not reached by the last term
    // become n_terms.
    for (std::int32_t t = 0; t < n_terms && s < Summary::kSegments; ++t) {
        while (s < Summary::kSegments && below * Summary::kSegments >= s * total) bounds[s++] = t;
        below += count[static_cast<std::uint64_t>(t)];
    }
    while (s < Summary::kSegments) bounds[s++] = n_terms;
    return bounds;
}

// The terms held by the most rows, at least one row in kCommonShare each, in
// ascending order. A row holds a term at most once: its entries count the rows.
std::vector<std::int32_t> common_terms(const std::vector<std::uint32_t>& count,
                                       std::int32_t n_docs) {
    std::vector<std::int32_t> terms(count.size());
    for (std::size_t t = 0; t < terms.size(); ++t) terms[t] = static_cast<std::int32_t>(t);
    const auto most = std::min<std::uint64_t>(Summary::kCommonTerms, terms.size());
    // Only the leading `most` places need ordering. Ties go to the smaller term, so the choice is
    // the same on every run.
    std::partial_sort(terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(most), terms.end(),
                      [&count](std::int32_t a, std::int32_t b) {
                          const auto ca = count[static_cast<std::uint64_t>(a)];
                          const auto cb = count[static_cast<std::uint64_t>(b)];
                          return ca != cb ? ca > cb : a < b;
                      });
    std::vector<std::int32_t> common;
    for (std::uint64_t k = 0; k < most; ++k) {
        const std::uint64_t rows = count[static_cast<std::uint64_t>(terms[k])];
        // With 20 documents, 3 rows qualify (24 >= 20) and 2 do not (16 < 20). The test for zero
        // matters when there are no documents, where 0 >= 0 would admit unused terms.
        if (rows != 0 && rows * Summary::kCommonShare >= static_cast<std::uint64_t>(n_docs))
            common.push_back(terms[k]);
    }
    // common_positions takes the first and last term as limits and does a binary search between
    // them, so the order by count must give way to term order.
    std::sort(common.begin(), common.end());
    return common;
}

// Where each row's entries of each range begin.
std::vector<std::uint16_t> row_segments(const IndexStorage& s,
                                        const std::vector<std::int32_t>& bounds) {
    std::vector<std::uint16_t> summary(static_cast<std::uint64_t>(s.n_docs) * Summary::kSegments);
    for (std::int32_t d = 0; d < s.n_docs; ++d) {
        std::uint16_t* start = summary.data() + static_cast<std::uint64_t>(d) * Summary::kSegments;
        const std::int64_t base = s.indptr[d], length = s.indptr[d + 1] - base;
        // A length of exactly 0xFFFF still fits, as the end position of the row. In a longer row
        // the other entries stay 0 and mean nothing.
        if (length > 0xFFFF) {
            start[0] = 1;
            continue;
        }
        // One forward walk suffices because terms ascend; an entry may pass several bounds at
        // once. With bounds 3, 5, 9 for ranges 1 to 3 and a row of terms 1, 4, 9, the starts are
        // 1, 2, 2, so range 2 is empty. Ranges beyond the last entry start at the row's length.
        std::uint32_t seg = 1;
        for (std::int64_t k = 0; k < length; ++k) {
            const std::int32_t c = s.indices[static_cast<std::uint64_t>(base + k)];
            while (seg < Summary::kSegments && bounds[seg] <= c)
                start[seg++] = static_cast<std::uint16_t>(k);
        }
        while (seg < Summary::kSegments) start[seg++] = static_cast<std::uint16_t>(length);
    }
    return summary;
}

// Where each row holds each common term.
std::vector<std::uint16_t> common_positions(const IndexStorage& s,
                                            const std::vector<std::int32_t>& common) {
    const auto n_docs = static_cast<std::uint64_t>(s.n_docs);
    std::vector<std::uint16_t> positions(common.size() * n_docs, Summary::kAbsent);
    if (common.empty()) return positions;
    const std::int32_t first = common.front(), last = common.back();
    for (std::int32_t d = 0; d < s.n_docs; ++d) {
        const std::int64_t base = s.indptr[d], length = s.indptr[d + 1] - base;
        const auto row = static_cast<std::uint64_t>(d);
        // The longest row recorded has 0xFFFE entries, so its last position is 0xFFFD and cannot
        // be mistaken for either marker.
        if (length > Summary::kSearched) {
            for (std::uint64_t k = 0; k < common.size(); ++k)
                positions[k * n_docs + row] = Summary::kSearched;
            continue;
        }
        for (std::int64_t k = 0; k < length; ++k) {
            const std::int32_t c = s.indices[static_cast<std::uint64_t>(base + k)];
            // Besides saving searches, the upper limit guarantees that lower_bound finds an
            // element, so *at is never read past the end.
            if (c < first || c > last) continue;
            const auto at = std::lower_bound(common.begin(), common.end(), c);
            if (*at == c)
                positions[static_cast<std::uint64_t>(at - common.begin()) * n_docs + row] =
                    static_cast<std::uint16_t>(k);
        }
    }
    return positions;
}

}  // namespace

RowSummary summarise_rows(const IndexStorage& storage) {
    const auto n_terms = static_cast<std::uint64_t>(storage.n_terms);
    std::vector<std::uint32_t> holding(n_terms, 0);
    std::vector<std::uint32_t> count(n_terms, 0);
    for (std::int32_t d = 0; d < storage.n_docs; ++d) {
        const std::uint32_t counted = scored(storage, d);
        for (std::int64_t k = storage.indptr[d]; k < storage.indptr[d + 1]; ++k) {
            const auto c =
                static_cast<std::uint64_t>(storage.indices[static_cast<std::uint64_t>(k)]);
            // count takes in every row, since positions are kept for all of them; holding leaves
            // out rows whose squares are all zero.
            ++count[c];
            holding[c] += counted;
        }
    }
    RowSummary summary;
    summary.segment_bounds = segment_bounds(count, storage.values.size());
    summary.common_terms = common_terms(count, storage.n_docs);
    summary.row_segments = row_segments(storage, summary.segment_bounds);
    summary.common_positions = common_positions(storage, summary.common_terms);
    summary.rows_with_term = std::move(holding);
    return summary;
}

}  // namespace tfidf
