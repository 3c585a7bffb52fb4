// Code tables shared between the operations and the module surface. The
// operations use the enumerations; the module publishes the name tables as
// plain dicts, in the order listed, and never reads them back. Each table is
// one list, X(name, code), from which both the enumeration and the name
// table are made, so that a code and its name cannot drift apart.
#pragma once

#include <cstdint>
#include <utility>

namespace tfidf {

template <class Code>
using CodeName = std::pair<const char*, Code>;

#define TFIDF_REDUCTION_POLICIES(X) X(naive, 0) X(neumaier, 1) X(pairwise, 2) X(exact, 3)

// Bit set of floating-point environment faults reported by the self-test.
#define TFIDF_FP_FAILURES(X)                                                                 \
    X(ok, 0) X(constant_folding, 1) X(reassociation, 2) X(fma_contraction, 4) X(rounding_mode, 8) \
    X(flush_to_zero, 16) X(denormals_are_zero, 32)

#define TFIDF_SCORING_ALGORITHMS(X) X(taat, 0) X(daat, 1)

#define TFIDF_SELECTION_STRATEGIES(X) \
    X(full_sort, 0) X(stable_sort, 1) X(partial_sort, 2) X(nth_element, 3) X(bounded_heap, 4)

#define TFIDF_ENUMERATOR(name, code) name = code,
#define TFIDF_FP_ENUMERATOR(name, code) fp_##name = code,
#define TFIDF_CODE_NAME(name, code) {#name, code},

enum class ReductionPolicy : std::int32_t { TFIDF_REDUCTION_POLICIES(TFIDF_ENUMERATOR) };
inline constexpr CodeName<std::int32_t> kReductionCodes[] = {
    TFIDF_REDUCTION_POLICIES(TFIDF_CODE_NAME)};

enum FpFailure : std::uint32_t { TFIDF_FP_FAILURES(TFIDF_FP_ENUMERATOR) };
inline constexpr CodeName<std::uint32_t> kFpFailureCodes[] = {TFIDF_FP_FAILURES(TFIDF_CODE_NAME)};

enum class ScoringAlgorithm : std::int32_t { TFIDF_SCORING_ALGORITHMS(TFIDF_ENUMERATOR) };
inline constexpr CodeName<std::int32_t> kAlgorithmCodes[] = {
    TFIDF_SCORING_ALGORITHMS(TFIDF_CODE_NAME)};

enum class SelectionStrategy : std::int32_t { TFIDF_SELECTION_STRATEGIES(TFIDF_ENUMERATOR) };
inline constexpr CodeName<std::int32_t> kSelectionCodes[] = {
    TFIDF_SELECTION_STRATEGIES(TFIDF_CODE_NAME)};

#undef TFIDF_ENUMERATOR
#undef TFIDF_FP_ENUMERATOR
#undef TFIDF_CODE_NAME
#undef TFIDF_REDUCTION_POLICIES
#undef TFIDF_FP_FAILURES
#undef TFIDF_SCORING_ALGORITHMS
#undef TFIDF_SELECTION_STRATEGIES

// Default case-4 penalty of the generalised Kendall distance for top-k lists.
inline constexpr double kFksPenalty = 0.5;

}  // namespace tfidf
