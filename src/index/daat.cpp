// Document-at-a-time scoring: one fresh accumulator per document, fed the
// products of the terms that the query and the document's row share.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "index/index.hpp"
#include "tfidf/memory_hints.hpp"
#include "index/policy_sums.hpp"
#include "reduce/sparse.hpp"

namespace tfidf {

namespace {

// Scoring reads the start of every row; rows this far ahead are requested
// early, since the hardware cannot foresee where rows of variable length
// begin.
constexpr std::int32_t kPrefetchRows = 16;
// The term table may always have this many entries, and two per document
// beyond.
constexpr std::uint64_t kTableMinimum = std::uint64_t{1} << 16;

}  // namespace

// Document at a time. Query and rows are both strictly ascending, so the
// merge of sparse_dot pairs each row entry whose term is in the query with
// that term's query entry, in row order, and nothing else. A table from term
// to query position finds the same pairs without the merge's branches: the
// products of a row's entries whose term is in the query, taken in row order,
// are the merge's products in the merge's order, and they go to the same
// accumulator. The table spans the query's first to last term; where that is
// too wide for the index, the literal merge runs instead.
void NativeIndex::score_daat(const SparseVector& query, double qnorm,
                             std::vector<double>& result) const {
    if (query.size() == 0 || qnorm == 0.0) return;
    const std::uint64_t n_query = query.size();
    const std::int32_t first = query.indices[0];
    const std::int32_t last = query.indices[n_query - 1];
    const std::uint32_t span = static_cast<std::uint32_t>(last - first) + 1;
    const std::uint64_t table_limit =
        std::max<std::uint64_t>(2 * static_cast<std::uint64_t>(n_docs_), kTableMinimum);
    if (span > table_limit) {
        score_daat_merged(query, qnorm, result);
        return;
    }

    // position[t - first] is 1 + the query position of term t, or 0 where t
    // is not in the query; position[span] = 0 serves every term below first.
    // query_value[0] is a stand-in factor whose product is never fed.
    std::vector<std::uint32_t> position(std::uint64_t{span} + 1, 0);
    std::vector<double> query_value(n_query + 1, 0.0);
    for (std::uint64_t i = 0; i < n_query; ++i) {
        position[static_cast<std::uint32_t>(query.indices[i] - first)] =
            static_cast<std::uint32_t>(i + 1);
        query_value[i + 1] = query.values[i];
    }
    // a row meets each query term at most once, so it has at most n_query
    // products; one more slot takes the unused product after the last one
    std::vector<double> products(n_query + 1);

    const std::uint32_t* pos = position.data();
    const double* qv = query_value.data();
    double* prod = products.data();
    const std::int64_t* ptr = indptr_.data();
    const std::int32_t* col = indices_.data();
    const double* val = values_.data();
    const double* norms = norms_.data();
    double* out = result.data();
    const std::int32_t n_docs = n_docs_;
    const std::int64_t n_entries = static_cast<std::int64_t>(values_.size());
    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        for (std::int32_t d = 0; d < n_docs; ++d) {
            if (d + kPrefetchRows < n_docs) {
                const std::int64_t ahead = ptr[d + kPrefetchRows];
                prefetch(col + ahead);
                prefetch(val + ahead);
                prefetch(val + std::min(ahead + 8, n_entries));
            }
            const double n = norms[d];
            if (n == 0.0) continue;
            const std::int64_t end = ptr[d + 1];
            std::uint64_t hits = 0;
            for (std::int64_t k = ptr[d]; k < end; ++k) {
                const std::int32_t c = col[k];
                if (c > last) break;
                // below first, the difference wraps past span
                const std::uint32_t slot = pos[std::min(static_cast<std::uint32_t>(c - first), span)];
                prod[hits] = qv[slot] * val[k];
                hits += slot != 0;
            }
            const double s = policy_sum_of<Acc>(hits, [prod](std::uint64_t k) { return prod[k]; });
            out[d] = s / (n * qnorm);
        }
    });
}

// Document at a time by the literal merge of the query with each row.
void NativeIndex::score_daat_merged(const SparseVector& query, double qnorm,
                                    std::vector<double>& result) const {
    with_accumulator(reduction_, [&](auto tag) {
        using Acc = typename decltype(tag)::type;
        for (std::int32_t d = 0; d < n_docs_; ++d) {
            const double n = norms_[static_cast<std::uint64_t>(d)];
            if (n == 0.0) continue;
            const SparseVector r = row(d);
            double s;
            if constexpr (std::is_same_v<Acc, ExactAccumulator>) {
                // the pair gives ExactAccumulator's bits while it stays exact
                ErrorFreeSum pair;
                accumulate_sparse_dot(pair, query, r);
                s = pair.exact() ? pair.result() : sparse_dot_with<ExactAccumulator>(query, r);
            } else {
                s = with_accumulator_for<Acc>(std::min(query.size(), r.size()), [&](auto doc_tag) {
                    return sparse_dot_with<typename decltype(doc_tag)::type>(query, r);
                });
            }
            result[static_cast<std::uint64_t>(d)] = s / (n * qnorm);
        }
    });
}

}  // namespace tfidf
