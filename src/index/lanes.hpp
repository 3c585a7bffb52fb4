// Binary64 lanes side by side. SSE2 is part of every x86-64 processor, so no
// run-time choice is needed for its two lanes; elsewhere the scalar loops run
// alone.
// Each lane performs exactly the scalar IEEE operation (the module runs with
// the same rounding and subnormal handling for both), so lane results have
// the scalar bits.
#pragma once

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TFIDF_INDEX_LANES 1
#else
#define TFIDF_INDEX_LANES 0
#endif

// Four lanes where the processor has AVX, chosen at run time: the functions
// that use them are compiled for AVX alone and called only after the check.
#if TFIDF_INDEX_LANES && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TFIDF_INDEX_AVX 1
#define TFIDF_AVX __attribute__((target("avx")))
#define TFIDF_AVX_INLINE inline __attribute__((always_inline, target("avx")))
inline bool has_avx() { return __builtin_cpu_supports("avx"); }
#else
#define TFIDF_INDEX_AVX 0
#endif

// Per-element steps belong inside their loops.
#if defined(__GNUC__) || defined(__clang__)
#define TFIDF_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define TFIDF_INLINE __forceinline
#else
#define TFIDF_INLINE inline
#endif
