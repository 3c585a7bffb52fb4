// Binary64 lanes: one (a scalar double), two (SSE2) or four (AVX) side by
// side, and the few operations that the summation steps use on each width.
//
// Each lane performs exactly the scalar IEEE operation (the module runs with
// the same rounding and subnormal handling for all widths), so lane results
// have the scalar bits.
//
// The widest width compiled is set at build time by TFIDF_SIMD_CEILING
// (CMake's TFIDF_SIMD: 2 for auto and avx, 1 for sse2, 0 for scalar); the
// processor may lower it further at run time (has_avx). SSE2 is part of every
// x86-64 processor, so its two lanes need no run-time choice; elsewhere the
// scalar loops run alone.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#ifndef TFIDF_SIMD_CEILING
#define TFIDF_SIMD_CEILING 2
#endif

#if TFIDF_SIMD_CEILING >= 1 && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define TFIDF_LANES_SSE2 1
#else
#define TFIDF_LANES_SSE2 0
#endif

// Four lanes where the processor has AVX, chosen at run time: the functions
// that load and store them are compiled for AVX alone and called only after
// the check.
#if TFIDF_SIMD_CEILING >= 2 && TFIDF_LANES_SSE2 && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TFIDF_LANES_AVX 1
#define TFIDF_AVX __attribute__((target("avx")))
#define TFIDF_AVX_INLINE inline __attribute__((always_inline, target("avx")))
inline bool has_avx() { return __builtin_cpu_supports("avx"); }
#else
#define TFIDF_LANES_AVX 0
#endif

// Per-element steps belong inside their loops.
#if defined(__GNUC__) || defined(__clang__)
#define TFIDF_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define TFIDF_INLINE __forceinline
#else
#define TFIDF_INLINE inline
#endif

namespace tfidf::lanes {

// ---- one lane: a double; a comparison gives a bool ----

TFIDF_INLINE double add(double a, double b) { return a + b; }
TFIDF_INLINE double sub(double a, double b) { return a - b; }
TFIDF_INLINE double magnitude(double a) { return std::fabs(a); }
TFIDF_INLINE bool ge(double a, double b) { return a >= b; }
TFIDF_INLINE bool le(double a, double b) { return a <= b; }
TFIDF_INLINE bool eq(double a, double b) { return a == b; }
TFIDF_INLINE bool both(bool a, bool b) { return a & b; }
// a where c holds, else b: the compiler picks a branch or a blend, and a
// bit mask through the integer registers would lengthen every sum's chain
TFIDF_INLINE double select(bool c, double a, double b) { return c ? a : b; }
template <class V>
TFIDF_INLINE V splat(double c);
template <>
TFIDF_INLINE double splat<double>(double c) {
    return c;
}

// Record r of an array of records of two doubles.
TFIDF_INLINE const double* record(const double* base, std::int32_t r) {
    return base + 2 * static_cast<std::ptrdiff_t>(r);
}
TFIDF_INLINE double* record(double* base, std::int32_t r) {
    return base + 2 * static_cast<std::ptrdiff_t>(r);
}

#if TFIDF_LANES_SSE2
// ---- two lanes; a comparison gives a lane mask of the same type ----

struct Pair {
    __m128d v;
};

TFIDF_INLINE Pair add(const Pair& a, const Pair& b) { return {_mm_add_pd(a.v, b.v)}; }
TFIDF_INLINE Pair sub(const Pair& a, const Pair& b) { return {_mm_sub_pd(a.v, b.v)}; }
TFIDF_INLINE Pair magnitude(const Pair& a) {
    return {_mm_and_pd(a.v, _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF)))};
}
// ordered: false where either lane is NaN
TFIDF_INLINE Pair ge(const Pair& a, const Pair& b) { return {_mm_cmpge_pd(a.v, b.v)}; }
TFIDF_INLINE Pair le(const Pair& a, const Pair& b) { return {_mm_cmple_pd(a.v, b.v)}; }
TFIDF_INLINE Pair gt(const Pair& a, const Pair& b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
TFIDF_INLINE Pair eq(const Pair& a, const Pair& b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
TFIDF_INLINE Pair both(const Pair& a, const Pair& b) { return {_mm_and_pd(a.v, b.v)}; }
// bitwise: a NaN or'd with anything stays a NaN, +-0.0 or'd with +-0.0 stays a zero
TFIDF_INLINE Pair either(const Pair& a, const Pair& b) { return {_mm_or_pd(a.v, b.v)}; }
TFIDF_INLINE Pair select(const Pair& c, const Pair& a, const Pair& b) {
    return {_mm_or_pd(_mm_and_pd(c.v, a.v), _mm_andnot_pd(c.v, b.v))};
}
template <>
TFIDF_INLINE Pair splat<Pair>(double c) {
    return {_mm_set1_pd(c)};
}
TFIDF_INLINE Pair mul(const Pair& a, const Pair& b) { return {_mm_mul_pd(a.v, b.v)}; }
TFIDF_INLINE Pair div(const Pair& a, const Pair& b) { return {_mm_div_pd(a.v, b.v)}; }
// unordered: true where a lane is NaN
TFIDF_INLINE Pair nonzero(const Pair& a) { return {_mm_cmpneq_pd(a.v, _mm_setzero_pd())}; }
TFIDF_INLINE Pair is_nan(const Pair& a) { return {_mm_cmpunord_pd(a.v, a.v)}; }
// bit i set where lane i of a mask is
TFIDF_INLINE unsigned bits(const Pair& mask) {
    return static_cast<unsigned>(_mm_movemask_pd(mask.v));
}
TFIDF_INLINE void store(double* p, const Pair& a) { _mm_storeu_pd(p, a.v); }
// lane i to base[index[i]]
TFIDF_INLINE void scatter(double* base, const std::int32_t* index, const Pair& a) {
    _mm_store_sd(base + index[0], a.v);
    _mm_storeh_pd(base + index[1], a.v);
}
// Records of two doubles, record r at base + 2 r: lane i of `first` and of
// `second` from, and to, record index[i].
TFIDF_INLINE void load_two(const double* base, const std::int32_t* index, Pair& first,
                           Pair& second) {
    const __m128d a = _mm_loadu_pd(record(base, index[0]));
    const __m128d b = _mm_loadu_pd(record(base, index[1]));
    first.v = _mm_unpacklo_pd(a, b);
    second.v = _mm_unpackhi_pd(a, b);
}
TFIDF_INLINE void store_two(double* base, const std::int32_t* index, const Pair& first,
                            const Pair& second) {
    _mm_storeu_pd(record(base, index[0]), _mm_unpacklo_pd(first.v, second.v));
    _mm_storeu_pd(record(base, index[1]), _mm_unpackhi_pd(first.v, second.v));
}
#endif

#if TFIDF_LANES_AVX
// ---- four lanes ----
//
// Written with the compiler's vector operators rather than AVX intrinsics:
// these helpers carry no AVX target of their own, so that the generic steps
// built on them can be inlined into the AVX functions, where the operators
// become AVX instructions. They are only ever inlined there, so how a
// 32-byte vector would be passed to an out-of-line copy never matters.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#elif defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#pragma clang diagnostic ignored "-Wpsabi"
#endif

struct Quad {
    __m256d v;
};
using QuadBits = std::int64_t __attribute__((vector_size(32)));

TFIDF_INLINE Quad add(const Quad& a, const Quad& b) { return {a.v + b.v}; }
TFIDF_INLINE Quad sub(const Quad& a, const Quad& b) { return {a.v - b.v}; }
TFIDF_INLINE Quad magnitude(const Quad& a) {
    return {(__m256d)((QuadBits)a.v & (QuadBits{} + 0x7FFFFFFFFFFFFFFF))};
}
// ordered: false where either lane is NaN
TFIDF_INLINE Quad ge(const Quad& a, const Quad& b) { return {(__m256d)(a.v >= b.v)}; }
TFIDF_INLINE Quad le(const Quad& a, const Quad& b) { return {(__m256d)(a.v <= b.v)}; }
TFIDF_INLINE Quad eq(const Quad& a, const Quad& b) { return {(__m256d)(a.v == b.v)}; }
TFIDF_INLINE Quad both(const Quad& a, const Quad& b) {
    return {(__m256d)((QuadBits)a.v & (QuadBits)b.v)};
}
TFIDF_INLINE Quad select(const Quad& c, const Quad& a, const Quad& b) {
    const QuadBits mask = (QuadBits)c.v;
    return {(__m256d)(((QuadBits)a.v & mask) | ((QuadBits)b.v & ~mask))};
}
template <>
TFIDF_INLINE Quad splat<Quad>(double c) {
    return {__m256d{c, c, c, c}};
}
TFIDF_INLINE Quad mul(const Quad& a, const Quad& b) { return {a.v * b.v}; }
TFIDF_INLINE Quad div(const Quad& a, const Quad& b) { return {a.v / b.v}; }
// unordered: true where a lane is NaN
TFIDF_INLINE Quad nonzero(const Quad& a) { return {(__m256d)(a.v != __m256d{})}; }
TFIDF_INLINE Quad is_nan(const Quad& a) { return {(__m256d)(a.v != a.v)}; }
TFIDF_INLINE unsigned bits(const Quad& mask) {
    const QuadBits b = (QuadBits)mask.v;
    return static_cast<unsigned>((b[0] & 1) | (b[1] & 2) | (b[2] & 4) | (b[3] & 8));
}
// Unaligned loads and stores through vector types of alignment 8, as the
// compiler's own unaligned intrinsics are written.
using QuadUnaligned = double __attribute__((vector_size(32), aligned(8), may_alias));
using QuadHalf = double __attribute__((vector_size(16)));
using QuadHalfUnaligned = double __attribute__((vector_size(16), aligned(8), may_alias));
TFIDF_INLINE Quad load_quad(const double* p) {
    return {*reinterpret_cast<const QuadUnaligned*>(p)};
}
TFIDF_INLINE void store(double* p, const Quad& a) { *reinterpret_cast<QuadUnaligned*>(p) = a.v; }
TFIDF_INLINE void scatter(double* base, const std::int32_t* index, const Quad& a) {
    base[index[0]] = a.v[0];
    base[index[1]] = a.v[1];
    base[index[2]] = a.v[2];
    base[index[3]] = a.v[3];
}
TFIDF_INLINE QuadHalf load_half(const double* p) {
    return *reinterpret_cast<const QuadHalfUnaligned*>(p);
}
TFIDF_INLINE void store_half(double* p, QuadHalf h) {
    *reinterpret_cast<QuadHalfUnaligned*>(p) = h;
}
// Records are moved as halves, transposed by shuffles (two 128-bit halves
// joined, then unpacked) where the compiler has __builtin_shufflevector;
// element by element, which compiles to twice the loads, elsewhere.
TFIDF_INLINE void load_two(const double* base, const std::int32_t* index, Quad& first,
                           Quad& second) {
    const QuadHalf a = load_half(record(base, index[0])), b = load_half(record(base, index[1]));
    const QuadHalf c = load_half(record(base, index[2])), d = load_half(record(base, index[3]));
#if defined(__clang__) || __GNUC__ >= 12
    const __m256d ac = __builtin_shufflevector(a, c, 0, 1, 2, 3);
    const __m256d bd = __builtin_shufflevector(b, d, 0, 1, 2, 3);
    first.v = __builtin_shufflevector(ac, bd, 0, 4, 2, 6);
    second.v = __builtin_shufflevector(ac, bd, 1, 5, 3, 7);
#else
    first.v = __m256d{a[0], b[0], c[0], d[0]};
    second.v = __m256d{a[1], b[1], c[1], d[1]};
#endif
}
TFIDF_INLINE void store_two(double* base, const std::int32_t* index, const Quad& first,
                            const Quad& second) {
#if defined(__clang__) || __GNUC__ >= 12
    const __m256d ac = __builtin_shufflevector(first.v, second.v, 0, 4, 2, 6);
    const __m256d bd = __builtin_shufflevector(first.v, second.v, 1, 5, 3, 7);
    store_half(record(base, index[0]), __builtin_shufflevector(ac, ac, 0, 1));
    store_half(record(base, index[1]), __builtin_shufflevector(bd, bd, 0, 1));
    store_half(record(base, index[2]), __builtin_shufflevector(ac, ac, 2, 3));
    store_half(record(base, index[3]), __builtin_shufflevector(bd, bd, 2, 3));
#else
    store_half(record(base, index[0]), QuadHalf{first.v[0], second.v[0]});
    store_half(record(base, index[1]), QuadHalf{first.v[1], second.v[1]});
    store_half(record(base, index[2]), QuadHalf{first.v[2], second.v[2]});
    store_half(record(base, index[3]), QuadHalf{first.v[3], second.v[3]});
#endif
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(__clang__)
#pragma clang diagnostic pop
#endif
#endif

// ---- any width ----

template <class V>
inline constexpr int kWidth = 1;
#if TFIDF_LANES_SSE2
template <>
inline constexpr int kWidth<Pair> = 2;
#endif
#if TFIDF_LANES_AVX
template <>
inline constexpr int kWidth<Quad> = 4;
#endif

// The lanes f(0), f(1), ... of width V.
template <class V, class F>
TFIDF_INLINE V generate(F&& f) {
#if TFIDF_LANES_AVX
    if constexpr (std::is_same_v<V, Quad>) return {__m256d{f(0), f(1), f(2), f(3)}};
#endif
#if TFIDF_LANES_SSE2
    if constexpr (std::is_same_v<V, Pair>) return {_mm_set_pd(f(1), f(0))};
#endif
    if constexpr (std::is_same_v<V, double>) return f(0);
}

// f(0), f(1), ..., f(kWidth<V> - 1), unrolled.
template <int... I, class F>
TFIDF_INLINE void each_of(std::integer_sequence<int, I...>, F&& f) {
    (f(I), ...);
}
template <class V, class F>
TFIDF_INLINE void for_each_lane(F&& f) {
    each_of(std::make_integer_sequence<int, kWidth<V>>{}, f);
}

// kWidth<V> consecutive doubles.
template <class V>
TFIDF_INLINE V load(const double* p) {
#if TFIDF_LANES_AVX
    if constexpr (std::is_same_v<V, Quad>) return load_quad(p);
#endif
#if TFIDF_LANES_SSE2
    if constexpr (std::is_same_v<V, Pair>) return {_mm_loadu_pd(p)};
#endif
    if constexpr (std::is_same_v<V, double>) return *p;
}

// The lane mask of width V that holds where flags[i] is not zero.
template <class V>
TFIDF_INLINE V flags_set(const std::uint8_t* flags) {
    const auto lane = [flags](int i) { return -static_cast<std::int64_t>(flags[i] != 0); };
#if TFIDF_LANES_AVX
    if constexpr (std::is_same_v<V, Quad>)
        return {(__m256d)(QuadBits{lane(0), lane(1), lane(2), lane(3)})};
#endif
#if TFIDF_LANES_SSE2
    if constexpr (std::is_same_v<V, Pair>)
        return {_mm_castsi128_pd(_mm_set_epi64x(lane(1), lane(0)))};
#endif
}

// ---- the widest lanes in use ----

// The level the kernels run at in this process: the build's ceiling, lowered
// to what the processor has by the same check the kernels make.
inline const char* widest_in_use() {
#if TFIDF_LANES_AVX
    if (has_avx()) return "avx";
#endif
#if TFIDF_LANES_SSE2
    return "sse2";
#else
    return "scalar";
#endif
}

}  // namespace tfidf::lanes
