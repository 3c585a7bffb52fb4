// Document-at-a-time scoring: every document's row is searched for the
// entries whose term is in the query, and their products, in row order, go
// to a fresh accumulator for that document. Every product and every score
// comes from the rows, never from the postings, so that the two traversals
// check each other.
//
// Query and rows are both strictly ascending, so the merge of sparse_dot pairs
// each row entry whose term is in the query with that term's query entry, in
// row order, and nothing else: the entries found by searching the row for
// each query term in turn, in query order, are the merge's pairs in the
// merge's order, and each product is one rounded multiplication of the same
// two values.
//
// Queries of up to eight terms use a summary of the rows (row_summary.hpp),
// built from the rows on first use and shared by every policy's view of
// them: the terms are cut into 16 ranges of equal shares of the matrix's
// entries, and for each row the summary holds where its entries of each range
// begin, so that a term is searched for among the few entries of its range.
// The summary also names the few terms that most rows hold (the common terms)
// and where in each row each of them is, so that such a term is found in a
// row without reading its columns.
//
// plan_reading chooses, from the query's shape alone, how the rows are read.
// Where a short query's postings are few beside the rows (the common terms'
// postings aside), only the rows that hold a query term are read: the
// postings name them, the summary names those holding a common term, and the
// rows prove that none was missed (see score_marked); where the proof fails,
// every row is read. Every row is also read where the postings are many:
// where the query's terms all lie in the first ranges, each row up to the
// last query term, its terms looked up in a table from term to query
// position; elsewhere each term is searched for in its range of the row.
// Longer queries test every entry of every row against a bitmap of the query
// terms. The marks, the table and the bitmap are kept by the index
// (DaatScratch), sized once, set for one call and cleared by a guard
// (ClearOnExit) when it ends, whether it returns or fails.
//
// Searched rows are taken a block at a time: the block's rows
// are searched first, then each row's sum is taken.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/clear_on_exit.hpp"
#include "index/index.hpp"
#include "index/policy_sums.hpp"
#include "tfidf/lanes.hpp"
#include "tfidf/memory_hints.hpp"
#include "tfidf/sum_steps.hpp"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace tfidf {

namespace {

// Queries of at most this many terms read the summary of the rows: a row's
// marks hold one bit per query position in one byte.
constexpr std::uint64_t kFewTerms = 8;
constexpr std::uint32_t kSegments = RowSummary::kSegments;
constexpr std::uint16_t kAbsent = RowSummary::kAbsent;
constexpr std::uint16_t kSearched = RowSummary::kSearched;
// The table from term to query position takes four bytes a term: it is kept
// for at most this many terms (64 MiB).
constexpr std::int32_t kTableTerms = std::int32_t{1} << 24;
// Read, and requested, in place of a value where no entry was found, so that
// the reads need no branch.
constexpr double kNoValue = 0.0;
// Rows are searched a block at a time, then summed: this many rows keep the
// block's found entries in the first-level cache.
constexpr std::int32_t kBlockRows = 64;
// Entries found in one block, for a query of any length (at least room for
// one row: a row has at most one entry per query term).
constexpr std::uint64_t kBlockHits = 4096;

// The query, read in place.
struct QueryTerms {
    const std::int32_t* index;
    const double* value;
    std::uint64_t size;

    // The position of term c in the query, where c is in it.
    std::uint32_t position(std::int32_t c) const {
        return static_cast<std::uint32_t>(std::lower_bound(index, index + size, c) - index);
    }
};

// The CSR arrays of the index.
struct Rows {
    const std::int64_t* ptr;
    const std::int32_t* col;
    const double* val;
    std::int64_t n_entries;
};

// Where the common terms among the query's are in each row: bit j of `mask`
// is set where query position j holds a common term, and position[j][d] is
// then where row d holds it, kAbsent, or kSearched.
struct CommonTerms {
    const std::uint16_t* position[kFewTerms];
    unsigned mask;

    bool holds(std::uint64_t j) const { return (mask >> j) & 1u; }
};

// A row entry whose term is in the query, and that term's query position.
struct Hit {
    std::int64_t entry;
    std::uint32_t position;
};

// Scores every document with a nonzero norm: S / (norm * qnorm), S the policy
// sum of the products of the hits that `scan_row(d, hits, n)` lists for row d
// after the n listed (returning the new count), in row order. A row that
// shares no term gives S = +0.0, divided like any other. `row_room` bounds
// the hits that one row's scan writes; a block ends before it could outgrow
// `capacity`.
template <class Acc, class ScanRow>
void score_blocks(const Rows& rows, const QueryTerms& q, const double* norms, std::int32_t n_docs,
                  double qnorm, double* out, Hit* hits, std::uint64_t capacity,
                  std::uint64_t row_room, ScanRow&& scan_row) {
    std::uint64_t first_hit[kBlockRows + 1];
    for (std::int32_t first = 0; first < n_docs;) {
        std::uint64_t n = 0;
        std::int32_t d = first;
        for (; d < n_docs && d - first < kBlockRows && n + row_room <= capacity; ++d) {
            first_hit[d - first] = n;
            if (norms[d] != 0.0) n = scan_row(d, hits, n);
        }
        first_hit[d - first] = n;
        for (std::int32_t r = first; r < d; ++r) {
            const double norm = norms[r];
            if (norm == 0.0) continue;
            const Hit* h = hits + first_hit[r - first];
            const std::uint64_t count = first_hit[r - first + 1] - first_hit[r - first];
            const double s = policy_sum_of<Acc>(count, [&](std::uint64_t k) {
                return q.value[h[k].position] * rows.val[h[k].entry];
            });
            out[r] = s / (norm * qnorm);
        }
        first = d;
    }
}

inline unsigned lowest_bit(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long b;
    _BitScanForward(&b, mask);
    return static_cast<unsigned>(b);
#else
    return static_cast<unsigned>(__builtin_ctz(mask));
#endif
}

// Where term t lies among the entries [lo, hi) of the column array: its
// entry, and 1, or 0 when it is not there.
struct Found {
    std::int64_t entry;
    std::uint64_t found;
};

TFIDF_INLINE Found find_term(const Rows& rows, std::int64_t lo, std::int64_t hi, std::int32_t t) {
#if TFIDF_LANES_SSE2
    // up to eight entries in two compares of four, inside the array; where
    // four are enough the first four are compared twice, so that no line
    // beyond them is read
    if (hi - lo <= 8 && lo + 8 <= rows.n_entries) {
        const __m128i term = _mm_set1_epi32(t);
        const auto* at = reinterpret_cast<const __m128i*>(rows.col + lo);
        const auto* next = at + (hi - lo > 4 ? 1 : 0);
        const auto low = static_cast<unsigned>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(at), term))));
        const auto high = static_cast<unsigned>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_loadu_si128(next), term))));
        const unsigned mask = (low | high << 4) & ((1u << (hi - lo)) - 1);
        return {lo + lowest_bit(mask | 0x100u), mask != 0};
    }
#endif
    for (std::int64_t k = lo; k < hi; ++k)
        if (rows.col[k] == t) return {k, 1};
    return {lo, 0};
}

// Where term t lies in a row too long for the summary: a binary search of
// the whole row.
TFIDF_INLINE Found search_row(const Rows& rows, std::int64_t lo, std::int64_t hi, std::int32_t t) {
    const std::int32_t* at = std::lower_bound(rows.col + lo, rows.col + hi, t);
    const auto k = static_cast<std::int64_t>(at - rows.col);
    return {k, k < hi && *at == t};
}

// Where common term j of the query is in row d, entries [base, end).
TFIDF_INLINE Found find_common(const Rows& rows, const QueryTerms& q, const CommonTerms& common,
                               unsigned j, std::int32_t d, std::int64_t base, std::int64_t end) {
    const std::uint16_t at = common.position[j][d];
    if (at == kSearched) return search_row(rows, base, end, q.index[j]);
    return {base + at, at != kAbsent};
}

// Requests the lines that the search of row d for the query positions in
// `mark` will read: the value of each common term it holds, and each other
// position's range of the row, its terms and values.
TFIDF_INLINE void request_searched_lines(const Rows& rows, const std::uint16_t* summary,
                                         const std::uint32_t* range, const CommonTerms& common,
                                         std::int32_t d, unsigned mark) {
    const std::uint16_t* start = summary + static_cast<std::uint64_t>(d) * kSegments;
    const std::int64_t base = rows.ptr[d], end = rows.ptr[d + 1];
    for (unsigned held = mark & common.mask; held != 0; held &= held - 1) {
        const std::uint16_t at = common.position[lowest_bit(held)][d];
        prefetch(at < kSearched ? rows.val + base + at : &kNoValue);
    }
    for (mark &= ~common.mask; mark != 0; mark &= mark - 1) {
        const std::uint32_t s = range[lowest_bit(mark)];
        const std::int64_t lo = base + start[s];
        const std::int64_t last = (s + 1 < kSegments ? base + start[s + 1] : end) - 1;
        prefetch(rows.col + lo);
        prefetch(rows.col + last);
        prefetch(rows.val + lo);
        prefetch(rows.val + last);
    }
}

// Short queries: the documents that hold a query term are marked from the
// postings, bit j for query position j, and only the marked rows are read;
// the common terms are marked from the summary instead. Each row read is
// searched for its marked terms, each in its range of the row, its common
// terms found in the summary, and the entries found give its products in
// query order, which is row order. An unmarked row shares no term with the
// query: its S is the sum of nothing.
//
// The postings only choose the rows to read; every product comes from the
// rows. That no row holding a query term went unmarked is proven from the
// rows alone: for each query term the rows found to hold it are counted, and
// the count must equal the number of rows (of nonzero norm) holding it, taken
// from the rows when they were summarised. Where it does not, some scores may
// be wrong, and false is returned for the caller to score every row again.
// Every mark is clear on return.
template <class Acc>
bool score_marked(const Rows& rows, const QueryTerms& q, const double* norms, std::int32_t n_docs,
                  double qnorm, double* out, const std::uint16_t* summary,
                  const std::uint32_t* range, const CommonTerms& common,
                  std::uint8_t* marks, const std::uint32_t* rows_with_term) {
    const double nothing = policy_sum_of<Acc>(0, [](std::uint64_t) { return 0.0; });
    std::uint64_t found_rows[kFewTerms] = {};
    // The entries that a marked row's search reads lie far apart in the
    // matrix: their lines are requested this many marked rows ahead.
    constexpr std::uint32_t kAhead = 16;
    // Rows are taken this many at a time: first each is scored as sharing no
    // term, its mark taken and cleared, and the marked ones of nonzero norm
    // listed; then the listed ones are searched and scored again.
    constexpr std::int32_t kChunk = 256;
    std::int32_t listed[kChunk];
    std::uint8_t listed_mark[kChunk];
    for (std::int32_t first = 0; first < n_docs; first += kChunk) {
        const std::int32_t last = std::min(n_docs - first, kChunk) + first;
        std::uint32_t n_listed = 0;
        for (std::int32_t d = first; d < last; ++d) {
            unsigned held = 0;  // the common terms the row holds, or may hold
            for (unsigned c = common.mask; c != 0; c &= c - 1) {
                const unsigned j = lowest_bit(c);
                held |= static_cast<unsigned>(common.position[j][d] != kAbsent) << j;
            }
            const auto mark = static_cast<std::uint8_t>(marks[d] | held);
            marks[d] = 0;
            const double norm = norms[d];
            // scored as sharing no term even where it is read: which rows
            // are read follows no pattern, and a branch on it would be
            // mispredicted half the time
            out[d] = norm != 0.0 ? nothing / (norm * qnorm) : 0.0;
            listed[n_listed] = d;
            listed_mark[n_listed] = mark;
            n_listed += (mark != 0) & (norm != 0.0);
        }
        for (std::uint32_t i = 0; i < std::min(kAhead, n_listed); ++i)
            request_searched_lines(rows, summary, range, common, listed[i], listed_mark[i]);
        for (std::uint32_t i = 0; i < n_listed; ++i) {
            // the summary line that those requests read, further ahead
            if (i + 2 * kAhead < n_listed)
                prefetch(summary + static_cast<std::uint64_t>(listed[i + 2 * kAhead]) * kSegments);
            if (i + kAhead < n_listed)
                request_searched_lines(rows, summary, range, common, listed[i + kAhead],
                                       listed_mark[i + kAhead]);
            const std::int32_t d = listed[i];
            const std::uint16_t* start = summary + static_cast<std::uint64_t>(d) * kSegments;
            const std::int64_t base = rows.ptr[d], end = rows.ptr[d + 1];
            // as in score_by_ranges, a naive sum adds +0.0 for a term not found
            // rather than branching on it
            constexpr bool kNaive = sums_as_naive<Acc>(kFewTerms);
            double naive_sum = 0.0;
            double prod[kFewTerms];
            std::uint64_t n = 0;
            auto take = [&](unsigned j, Found at) {
                const double v = *(at.found != 0 ? rows.val + at.entry : &kNoValue);
                if constexpr (kNaive) {
                    naive_sum =
                        naive_step(naive_sum, lanes::select(at.found != 0, q.value[j] * v, 0.0));
                } else {
                    prod[n] = q.value[j] * v;
                    n += at.found;
                }
                found_rows[j] += at.found;
            };
            unsigned mark = listed_mark[i];
            if (start[0] == 0) {
                for (; mark != 0; mark &= mark - 1) {
                    const unsigned j = lowest_bit(mark);
                    if (common.holds(j)) {
                        take(j, find_common(rows, q, common, j, d, base, end));
                        continue;
                    }
                    const std::uint32_t s = range[j];
                    const std::int64_t lo = base + start[s];
                    const std::int64_t hi = s + 1 < kSegments ? base + start[s + 1] : end;
                    take(j, find_term(rows, lo, hi, q.index[j]));
                }
            } else {  // a long row
                for (; mark != 0; mark &= mark - 1) {
                    const unsigned j = lowest_bit(mark);
                    take(j, search_row(rows, base, end, q.index[j]));
                }
            }
            const double s =
                kNaive ? naive_sum
                       : policy_sum_of<Acc>(n, [&prod](std::uint64_t k) { return prod[k]; });
            out[d] = s / (norms[d] * qnorm);
        }
    }
    for (std::uint64_t j = 0; j < q.size; ++j)
        if (found_rows[j] != rows_with_term[static_cast<std::uint64_t>(q.index[j])]) return false;
    return true;
}

// Short queries, a block of rows at a time: first each row's range of each
// query term is searched, and the entry found (if any) kept for that row and
// term, its value requested; then each row's sum is taken from the entries
// kept, in query order, which is row order. Where the policy sums these
// products naively (sums_as_naive), a term not found adds +0.0 instead of
// nothing: a naive sum from +0.0 is never -0.0, so adding +0.0 leaves every
// bit of it as it is, and the sum needs no branch on what was found.
template <class Acc>
void score_by_ranges(const Rows& rows, const QueryTerms& q, const double* norms,
                     std::int32_t n_docs, double qnorm, double* out, const std::uint16_t* summary,
                     const std::uint32_t* range, const CommonTerms& common) {
    const std::uint64_t m = q.size;
    std::int64_t entry[kBlockRows][kFewTerms];
    std::uint64_t found[kBlockRows][kFewTerms];
    for (std::int32_t first = 0; first < n_docs; first += kBlockRows) {
        const std::int32_t last = std::min(n_docs - first, kBlockRows) + first;
        for (std::int32_t d = first; d < last; ++d) {
            std::int64_t* e = entry[d - first];
            std::uint64_t* f = found[d - first];
            if (norms[d] == 0.0) continue;
            const std::uint16_t* start = summary + static_cast<std::uint64_t>(d) * kSegments;
            const std::int64_t base = rows.ptr[d], end = rows.ptr[d + 1];
            if (start[0] != 0) {  // a long row: every entry
                for (std::uint64_t j = 0; j < m; ++j) f[j] = 0;
                for (std::int64_t k = base; k < end; ++k) {
                    const std::int32_t c = rows.col[k];
                    const std::uint32_t j = q.position(c);
                    if (j < m && q.index[j] == c) {
                        e[j] = k;
                        f[j] = 1;
                    }
                }
                continue;
            }
            for (std::uint64_t j = 0; j < m; ++j) {
                const std::uint32_t s = range[j];
                const std::int64_t lo = base + start[s];
                const std::int64_t hi = s + 1 < kSegments ? base + start[s + 1] : end;
                const Found at = common.holds(j)
                                     ? find_common(rows, q, common, static_cast<unsigned>(j), d,
                                                   base, end)
                                     : find_term(rows, lo, hi, q.index[j]);
                prefetch(at.found != 0 ? rows.val + at.entry : &kNoValue);  // only what is read
                e[j] = at.entry;
                f[j] = at.found;
            }
        }
        for (std::int32_t d = first; d < last; ++d) {
            const double norm = norms[d];
            if (norm == 0.0) continue;
            const std::int64_t* e = entry[d - first];
            const std::uint64_t* f = found[d - first];
            double s;
            if constexpr (sums_as_naive<Acc>(kFewTerms)) {
                s = 0.0;
                for (std::uint64_t j = 0; j < m; ++j) {
                    const double v = *(f[j] != 0 ? rows.val + e[j] : &kNoValue);
                    s = naive_step(s, lanes::select(f[j] != 0, q.value[j] * v, 0.0));
                }
            } else {
                double prod[kFewTerms + 1];
                std::uint64_t n = 0;
                for (std::uint64_t j = 0; j < m; ++j) {
                    const double v = *(f[j] != 0 ? rows.val + e[j] : &kNoValue);
                    prod[n] = q.value[j] * v;
                    n += f[j];
                }
                s = policy_sum_of<Acc>(n, [&prod](std::uint64_t k) { return prod[k]; });
            }
            out[d] = s / (norm * qnorm);
        }
    }
}

// Short queries whose terms all lie in the first term ranges, which hold few
// of each row's entries: each row is read from its start up to the query's
// last term, and each entry's term looked up in a table from term to 1 + its
// query position (0 for terms not in the query); the products of the entries
// found are written in row order without a branch (qv[0] is a stand-in factor
// whose product is never counted).
template <class Acc>
void score_by_table(const Rows& rows, const QueryTerms& q, const double* norms,
                    std::int32_t n_docs, double qnorm, double* out,
                    const std::uint32_t* term_positions) {
    double qv[kFewTerms + 1] = {};
    for (std::uint64_t j = 0; j < q.size; ++j) qv[j + 1] = q.value[j];
    const std::int32_t last = q.index[q.size - 1];
    double prod[kFewTerms + 1];  // one beyond the last product takes the next unused one
    for (std::int32_t d = 0; d < n_docs; ++d) {
        const double norm = norms[d];
        if (norm == 0.0) continue;
        std::uint64_t hits = 0;
        const std::int64_t end = rows.ptr[d + 1];
        for (std::int64_t k = rows.ptr[d]; k < end; ++k) {
            const std::int32_t c = rows.col[k];
            if (c > last) break;
            const std::uint32_t j = term_positions[c];
            prod[hits] = qv[j] * rows.val[k];
            hits += j != 0;
        }
        const double s = policy_sum_of<Acc>(hits, [&prod](std::uint64_t k) { return prod[k]; });
        out[d] = s / (norm * qnorm);
    }
}


// ---- the choice of strategy ---------------------------------------------------
//
// Each way of reading the rows is costed in entries read in order.

// Searching a query term's range of a row reads about this many entries: the
// ranges hold equal shares of the entries, a few each in a short row.
constexpr std::uint64_t kSearchEntries = 3;
// A row named by the postings costs about this many entries read in order for
// each entry found in it: the rows read lie far apart in the matrix, and each
// read begins on a line of its own.
constexpr std::uint64_t kPairEntries = 8;

enum class RowReading {
    table,   // each row up to the query's last term, its terms looked up in a table
    ranges,  // each query term searched for in its range of each row
    bitmap,  // each row up to the query's last term, its terms tested against a bitmap
};

// What the choice is made from: the query's length and, for a short query,
// the postings of its terms other than the common ones, and the entries of
// all rows up to the end of the last query term's range.
struct QueryShape {
    std::uint64_t terms = 0;
    std::uint64_t named_postings = 0;
    std::uint64_t prefix_entries = 0;
    std::uint64_t n_docs = 0;
    std::int32_t n_terms = 0;
};

struct ReadingPlan {
    // First only the rows that the postings and the summary name (score_marked);
    // `every_row` then serves only where the rows disprove that choice.
    bool named_rows_first;
    RowReading every_row;
};

// Long queries test every entry against a bitmap. Short ones read every row
// by the table or by ranges, whichever reads fewer entries, and before that
// only the named rows where those cost less still: each of their entries
// found, plus one pass over the rows' marks and norms.
ReadingPlan plan_reading(const QueryShape& shape) {
    if (shape.terms > kFewTerms) return {false, RowReading::bitmap};
    const std::uint64_t searched_entries = shape.n_docs * shape.terms * kSearchEntries;
    const bool by_table = shape.n_terms <= kTableTerms && shape.prefix_entries < searched_entries;
    const std::uint64_t row_entries = by_table ? shape.prefix_entries : searched_entries;
    const bool named = shape.named_postings * kPairEntries + shape.n_docs < row_entries;
    return {named, by_table ? RowReading::table : RowReading::ranges};
}

// Where a short query's terms are in the summary: the range of each, and the
// common ones.
struct SummaryTerms {
    std::uint32_t range[kFewTerms];
    CommonTerms common;
};

SummaryTerms locate(const QueryTerms& q, const RowSummary& summary, std::int32_t n_docs) {
    SummaryTerms at{{}, {{}, 0}};
    const std::int32_t* bounds = summary.segment_bounds.data();
    const std::vector<std::int32_t>& common_terms = summary.common_terms;
    for (std::uint64_t j = 0; j < q.size; ++j) {
        at.range[j] = static_cast<std::uint32_t>(
            std::upper_bound(bounds + 1, bounds + kSegments, q.index[j]) - (bounds + 1));
        const auto c = std::lower_bound(common_terms.begin(), common_terms.end(), q.index[j]);
        if (c == common_terms.end() || *c != q.index[j]) continue;
        at.common.position[j] = summary.common_positions.data() +
                                static_cast<std::uint64_t>(c - common_terms.begin()) *
                                    static_cast<std::uint64_t>(n_docs);
        at.common.mask |= 1u << j;
    }
    return at;
}

QueryShape shape_of(const QueryTerms& q, const IndexStorage& s, const SummaryTerms* at) {
    QueryShape shape;
    shape.terms = q.size;
    shape.n_docs = static_cast<std::uint64_t>(s.n_docs);
    shape.n_terms = s.n_terms;
    if (at == nullptr) return shape;
    const BulkVector<std::int64_t>& term_ptr = s.inverted.term_ptr;
    for (std::uint64_t j = 0; j < q.size; ++j) {
        if (at->common.holds(j)) continue;
        const auto t = static_cast<std::uint64_t>(q.index[j]);
        shape.named_postings += static_cast<std::uint64_t>(term_ptr[t + 1] - term_ptr[t]);
    }
    shape.prefix_entries = s.values.size() * (at->range[q.size - 1] + 1) / kSegments;
    return shape;
}

// One call's query, rows and result.
struct DaatCall {
    Rows rows;
    QueryTerms q;
    const double* norms;
    std::int32_t n_docs;
    double qnorm;
    double* out;
    ReductionPolicy policy;
};

// Only the rows that hold a query term: those holding its terms other than the
// common ones are marked from the postings, then score_marked reads them and
// the rows that the summary names. False where the rows disprove that every
// row holding a query term was read. The marks are clear on return.
bool read_named_rows(const DaatCall& c, const InvertedIndex& inv, const RowSummary& summary,
                     const SummaryTerms& at, std::vector<std::uint8_t>& row_marks) {
    if (row_marks.empty()) row_marks.assign(static_cast<std::uint64_t>(c.n_docs), 0);
    // score_marked clears each mark as it reads it; where it fails midway, the
    // rest are cleared here
    ClearOnExit unmark(
        [&row_marks] { std::fill(row_marks.begin(), row_marks.end(), std::uint8_t{0}); });
    std::uint8_t* marks = row_marks.data();
    const PostingRecords records = inv.records();
    for (std::uint64_t j = 0; j < c.q.size; ++j) {
        if (at.common.holds(j)) continue;
        const auto t = static_cast<std::uint64_t>(c.q.index[j]);
        const auto bit = static_cast<std::uint8_t>(1u << j);
        const std::int64_t last = inv.term_ptr[t + 1];
        for (std::int64_t p = inv.term_ptr[t]; p < last; ++p) marks[records.doc(p)] |= bit;
    }
    const bool complete = with_accumulator(c.policy, [&](auto tag) {
        return score_marked<typename decltype(tag)::type>(
            c.rows, c.q, c.norms, c.n_docs, c.qnorm, c.out, summary.row_segments.data(), at.range,
            at.common, marks, summary.rows_with_term.data());
    });
    unmark.disarm();
    return complete;
}

// Every row by the table from term to 1 + query position, set for the
// query's terms during the call.
void read_by_table(const DaatCall& c, std::int32_t n_terms,
                   std::vector<std::uint32_t>& term_positions) {
    if (term_positions.empty()) term_positions.assign(static_cast<std::uint64_t>(n_terms), 0);
    const QueryTerms& q = c.q;
    for (std::uint64_t j = 0; j < q.size; ++j)
        term_positions[static_cast<std::uint64_t>(q.index[j])] = static_cast<std::uint32_t>(j + 1);
    ClearOnExit clear([&] {
        for (std::uint64_t j = 0; j < q.size; ++j)
            term_positions[static_cast<std::uint64_t>(q.index[j])] = 0;
    });
    with_accumulator(c.policy, [&](auto tag) {
        score_by_table<typename decltype(tag)::type>(c.rows, q, c.norms, c.n_docs, c.qnorm, c.out,
                                                     term_positions.data());
    });
}

void read_by_ranges(const DaatCall& c, const RowSummary& summary, const SummaryTerms& at) {
    with_accumulator(c.policy, [&](auto tag) {
        score_by_ranges<typename decltype(tag)::type>(c.rows, c.q, c.norms, c.n_docs, c.qnorm,
                                                      c.out, summary.row_segments.data(),
                                                      at.range, at.common);
    });
}

// Every row against a bitmap over the terms, set for the query's terms
// during the call. A row's entries in the query are listed without a branch
// (each scan writes one hit past its last), then the query position of each
// is found by a search that starts after the previous.
void read_by_bitmap(const DaatCall& c, std::int32_t n_terms,
                    std::vector<std::uint64_t>& query_bits) {
    if (query_bits.empty()) query_bits.assign((static_cast<std::uint64_t>(n_terms) + 63) / 64, 0);
    const QueryTerms& q = c.q;
    for (std::uint64_t i = 0; i < q.size; ++i) {
        const auto t = static_cast<std::uint32_t>(q.index[i]);
        query_bits[t >> 6] |= std::uint64_t{1} << (t & 63);
    }
    ClearOnExit clear([&] {
        for (std::uint64_t i = 0; i < q.size; ++i)
            query_bits[static_cast<std::uint32_t>(q.index[i]) >> 6] = 0;
    });
    const std::uint64_t* bits = query_bits.data();
    const Rows& rows = c.rows;
    const std::int32_t last_term = q.index[q.size - 1];
    auto scan_row = [&](std::int32_t d, Hit* h, std::uint64_t n) {
        const std::uint64_t first = n;
        for (std::int64_t k = rows.ptr[d]; k < rows.ptr[d + 1]; ++k) {
            const auto col = static_cast<std::uint32_t>(rows.col[k]);
            if (static_cast<std::int32_t>(col) > last_term) break;
            h[n].entry = k;
            n += (bits[col >> 6] >> (col & 63)) & 1;
        }
        const std::int32_t* from = q.index;
        for (std::uint64_t i = first; i < n; ++i) {
            prefetch(rows.val + h[i].entry);
            from = std::lower_bound(from, q.index + q.size, rows.col[h[i].entry]);
            h[i].position = static_cast<std::uint32_t>(from - q.index);
            ++from;
        }
        return n;
    };
    const std::uint64_t capacity = std::max(kBlockHits, q.size + 1);
    std::vector<Hit> hits(capacity);
    with_accumulator(c.policy, [&](auto tag) {
        score_blocks<typename decltype(tag)::type>(rows, q, c.norms, c.n_docs, c.qnorm, c.out,
                                                   hits.data(), capacity, q.size + 1, scan_row);
    });
}

}  // namespace

const RowSummary& NativeIndex::row_summary() {
    // Built once for all the views of the storage, by whichever asks first;
    // calls hold the interpreter lock, so no two build it at once.
    if (!storage_->summary)
        storage_->summary = std::make_unique<const RowSummary>(summarise_rows(*storage_));
    return *storage_->summary;
}

void NativeIndex::score_daat(const SparseVector& query, double qnorm,
                             std::vector<double>& result) {
    if (query.size() == 0 || qnorm == 0.0) return;
    const IndexStorage& s = *storage_;
    const DaatCall c{Rows{s.indptr.data(), s.indices.data(), s.values.data(),
                          static_cast<std::int64_t>(s.values.size())},
                     QueryTerms{query.indices.data, query.values.data, query.size()},
                     norms_.data(), s.n_docs, qnorm, result.data(), reduction_};

    const RowSummary* summary = c.q.size <= kFewTerms ? &row_summary() : nullptr;
    SummaryTerms at{};
    if (summary != nullptr) at = locate(c.q, *summary, s.n_docs);
    const ReadingPlan plan = plan_reading(shape_of(c.q, s, summary != nullptr ? &at : nullptr));

    DaatScratch& scratch = daat_scratch_;
    if (plan.named_rows_first && read_named_rows(c, s.inverted, *summary, at, scratch.row_marks))
        return;
    switch (plan.every_row) {
        case RowReading::table:
            read_by_table(c, s.n_terms, scratch.term_positions);
            return;
        case RowReading::ranges:
            read_by_ranges(c, *summary, at);
            return;
        case RowReading::bitmap:
            read_by_bitmap(c, s.n_terms, scratch.query_bits);
            return;
    }
}

}  // namespace tfidf
