// Code tables shared between the operations and the module surface. The
// operations use the enumerations; the module publishes the name tables as
// plain dicts, in the order listed, and never reads them back.
#pragma once

#include <cstdint>
#include <utility>

namespace tfidf {

template <class Code>
using CodeName = std::pair<const char*, Code>;

enum class ReductionPolicy : std::int32_t { naive = 0, neumaier = 1, pairwise = 2, exact = 3 };

inline constexpr CodeName<std::int32_t> kReductionCodes[] = {
    {"naive", 0}, {"neumaier", 1}, {"pairwise", 2}, {"exact", 3}};

// Bit set of floating-point environment faults reported by the self-test.
enum FpFailure : std::uint32_t {
    fp_ok = 0,
    fp_constant_folding = 1,
    fp_reassociation = 2,
    fp_fma_contraction = 4,
    fp_rounding_mode = 8,
    fp_flush_to_zero = 16,
    fp_denormals_are_zero = 32,
};

inline constexpr CodeName<std::uint32_t> kFpFailureCodes[] = {
    {"ok", fp_ok},
    {"constant_folding", fp_constant_folding},
    {"reassociation", fp_reassociation},
    {"fma_contraction", fp_fma_contraction},
    {"rounding_mode", fp_rounding_mode},
    {"flush_to_zero", fp_flush_to_zero},
    {"denormals_are_zero", fp_denormals_are_zero}};

enum class ScoringAlgorithm : std::int32_t { taat = 0, daat = 1 };

inline constexpr CodeName<std::int32_t> kAlgorithmCodes[] = {{"taat", 0}, {"daat", 1}};

enum class SelectionStrategy : std::int32_t {
    full_sort = 0,
    stable_sort = 1,
    partial_sort = 2,
    nth_element = 3,
    bounded_heap = 4,
};

inline constexpr CodeName<std::int32_t> kSelectionCodes[] = {
    {"full_sort", 0}, {"stable_sort", 1}, {"partial_sort", 2},
    {"nth_element", 3}, {"bounded_heap", 4}};

// Default case-4 penalty of the generalised Kendall distance for top-k lists.
inline constexpr double kFksPenalty = 0.5;

}  // namespace tfidf
