// The four reduction policies as streaming accumulators.
//
// Each accumulator is a fixed order of binary64 operations, so a sum under a
// policy has exactly one correct bit pattern; the Python twin in
// tfidf_native.twin follows the same order. `add` feeds one term, `add_range`
// feeds a contiguous run of terms exactly as repeated `add` would, and
// `result` reads the sum of everything fed so far.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "tfidf/array_view.hpp"
#include "tfidf/codes.hpp"
#include "tfidf/errors.hpp"
#include "tfidf/memory_hints.hpp"
#include "tfidf/sum_steps.hpp"

namespace tfidf {

inline ReductionPolicy check_reduction_policy(std::int32_t code) {
    if (code < 0 || code > 3)
        throw InvalidArgument("reduction policy out of range (expected 0..3)");
    return static_cast<ReductionPolicy>(code);
}

// One accumulator, strictly left to right from +0.0.
struct NaiveAccumulator {
    double sum = 0.0;

    void add(double x) { sum = naive_step(sum, x); }
    void add_range(const double* x, std::uint64_t n) {
        double s = sum;
        for (std::uint64_t i = 0; i < n; ++i) s = naive_step(s, x[i]);
        sum = s;
    }
    double result() const { return sum; }
};

// Neumaier's improved Kahan-Babuska summation; the compensation is kept apart
// and added once, in `result`.
struct NeumaierAccumulator {
    double sum = 0.0;
    double compensation = 0.0;

    void add(double x) { neumaier_step(sum, compensation, x); }
    void add_range(const double* x, std::uint64_t n) {
        NeumaierAccumulator local = *this;
        for (std::uint64_t i = 0; i < n; ++i) local.add(x[i]);
        *this = local;
    }
    double result() const { return neumaier_result(sum, compensation); }
};

// Blocked pairwise summation streamed as a binary counter: terms are cut into
// consecutive blocks of 128, each summed left to right from +0.0; completed
// blocks of equal weight are merged at once (newer plus older), and `result`
// adds the remaining levels from the most recent to the oldest, then the
// trailing incomplete block.
struct PairwiseAccumulator {
    static constexpr std::uint64_t kBlock = 128;
    static constexpr std::uint64_t kLevels = 64;

    double level_sum[kLevels] = {};
    std::uint64_t level_weight[kLevels] = {};
    std::uint64_t depth = 0;
    double block_sum = 0.0;
    std::uint64_t block_count = 0;

    void add(double x) {
        block_sum = naive_step(block_sum, x);
        if (++block_count == kBlock) complete_block();
    }

    void add_range(const double* x, std::uint64_t n) {
        std::uint64_t i = 0;
        // Finish the open block term by term, then sum whole blocks. Blocks
        // are independent sums, so eight are summed side by side (each still
        // left to right from +0.0) and filed in order: the same additions as
        // `add`, without one long chain of dependent additions.
        while (i < n && block_count != 0) add(x[i++]);
        constexpr std::uint64_t kLanes = 8, kGroup = kLanes * kBlock;
        for (; i + kGroup <= n; i += kGroup) {
            // The lanes read eight streams 1 KiB apart; fetching the next
            // group in order keeps the loop at memory speed.
            const bool next_group = i + 2 * kGroup <= n;
            double s[kLanes] = {};
            for (std::uint64_t k = 0; k < kBlock; ++k) {
                if (next_group) prefetch(x + i + kGroup + k * kLanes);
                for (std::uint64_t b = 0; b < kLanes; ++b) s[b] = naive_step(s[b], x[i + b * kBlock + k]);
            }
            for (std::uint64_t b = 0; b < kLanes; ++b) {
                block_sum = s[b];
                complete_block();
            }
        }
        for (; i + kBlock <= n; i += kBlock) {
            double s = 0.0;
            for (std::uint64_t k = 0; k < kBlock; ++k) s = naive_step(s, x[i + k]);
            block_sum = s;
            complete_block();
        }
        for (; i < n; ++i) add(x[i]);
    }

    // Files a completed block whose sum is in block_sum.
    void complete_block() {
        std::uint64_t w = 1;
        while (depth > 0 && level_weight[depth - 1] == w) {
            --depth;
            w *= 2;
            block_sum = block_sum + level_sum[depth];
        }
        if (depth < kLevels) {
            level_sum[depth] = block_sum;
            level_weight[depth] = w;
            ++depth;
        }
        block_sum = 0.0;
        block_count = 0;
    }

    double result() const {
        double total = 0.0;
        for (std::uint64_t d = depth; d-- > 0;) total = total + level_sum[d];
        return block_sum + total;
    }
};

// Shewchuk's adaptive-precision summation over non-overlapping partials, with
// the half-way correction of the final rounding that math.fsum applies.
// Infinities and NaN pass through as ordinary IEEE values.
class ExactAccumulator {
public:
    void add(double x) {
        // Once the newest partial is NaN, every later add leaves a NaN on top
        // (x meets the NaN partial and stays NaN) and `result` returns that
        // NaN, so further terms cannot change the outcome.
        if (saturated_) return;
        double* p = partials();
        std::size_t i = 0;
        for (std::size_t j = 0; j < count_; ++j) {
            double y = p[j];
            if (std::fabs(y) > std::fabs(x)) std::swap(x, y);
            const double hi = y + x;
            const double lo = y - (hi - x);
            if (lo != 0.0) p[i++] = lo;
            x = hi;
        }
        count_ = i;
        if (x != 0.0) append(x);
        saturated_ = std::isnan(x);
    }

    void add_range(const double* x, std::uint64_t n) {
        for (std::uint64_t i = 0; i < n && !saturated_; ++i) add(x[i]);
    }

    double result() const {
        const double* p = partials();
        std::size_t k = count_;
        if (k == 0) return 0.0;
        --k;
        double hi = p[k];
        double lo = 0.0;
        while (k > 0) {
            --k;
            const double x = hi;
            const double y = p[k];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        if (k > 0 && ((lo < 0.0 && p[k - 1] < 0.0) || (lo > 0.0 && p[k - 1] > 0.0))) {
            const double y = lo * 2.0;
            const double x = y + hi;
            if (x - hi == y) hi = x;
        }
        return hi;
    }

    std::size_t partial_count() const { return count_; }

private:
    // Typical sums keep a handful of partials; they live inline, so that a
    // short sum allocates nothing. More spill to the heap for good.
    static constexpr std::size_t kInline = 8;

    double* partials() { return spill_.empty() ? inline_ : spill_.data(); }
    const double* partials() const { return spill_.empty() ? inline_ : spill_.data(); }

    void append(double x) {
        if (spill_.empty() && count_ == kInline) spill_.assign(inline_, inline_ + kInline);
        if (spill_.empty()) {
            inline_[count_] = x;
        } else if (count_ == spill_.size()) {
            spill_.push_back(x);
        } else {
            spill_[count_] = x;
        }
        ++count_;
    }

    double inline_[kInline];
    std::vector<double> spill_;
    std::size_t count_ = 0;
    bool saturated_ = false;
};

template <class Acc>
struct AccumulatorTag {
    using type = Acc;
};

// Whether a sum of at most max_terms terms under Acc has the naive sum's
// bits. Besides the naive policy itself, that holds for pairwise sums of
// fewer terms than one block: they never complete a block, so the result is
// block_sum + (+0.0) with block_sum the left-to-right sum from +0.0, which is
// never -0.0 and so unchanged by adding +0.0.
template <class Acc>
constexpr bool sums_as_naive(std::uint64_t max_terms) {
    return std::is_same_v<Acc, NaiveAccumulator> ||
           (std::is_same_v<Acc, PairwiseAccumulator> && max_terms < PairwiseAccumulator::kBlock);
}

// Calls f with the tag of the accumulator that sums at most max_terms terms
// with Acc's bits: the naive one wherever sums_as_naive allows, which spares
// the pairwise accumulator's 1 KiB of level state.
template <class Acc, class F>
decltype(auto) with_accumulator_for(std::uint64_t max_terms, F&& f) {
    if constexpr (std::is_same_v<Acc, PairwiseAccumulator>) {
        if (sums_as_naive<Acc>(max_terms)) return f(AccumulatorTag<NaiveAccumulator>{});
    }
    return f(AccumulatorTag<Acc>{});
}

// Resolves a policy once and calls f with the tag of its accumulator type, so
// that the caller's per-term loop is instantiated once per accumulator and
// contains no policy dispatch.
template <class F>
decltype(auto) with_accumulator(ReductionPolicy policy, F&& f) {
    switch (policy) {
        case ReductionPolicy::naive:
            return f(AccumulatorTag<NaiveAccumulator>{});
        case ReductionPolicy::neumaier:
            return f(AccumulatorTag<NeumaierAccumulator>{});
        case ReductionPolicy::pairwise:
            return f(AccumulatorTag<PairwiseAccumulator>{});
        case ReductionPolicy::exact:
            break;
    }
    return f(AccumulatorTag<ExactAccumulator>{});
}

// A fresh accumulator of the policy fed the terms in order.
inline double policy_sum(ReductionPolicy policy, ArrayView<double> terms) {
    return with_accumulator(policy, [&](auto tag) {
        typename decltype(tag)::type acc;
        acc.add_range(terms.data, terms.size);
        return acc.result();
    });
}

}  // namespace tfidf
