#include "env/fp_env.hpp"

#include <cfenv>
#include <utility>

#include "tfidf/codes.hpp"

// The processor's subnormal controls. x86 keeps them in MXCSR (FTZ bit 15, DAZ
// bit 6). AArch64 has one control, FPCR.FZ (bit 24), which flushes subnormal
// operands and results alike, so it does the work of both x86 bits: set, it
// is reported as flush-to-zero and as denormals-are-zero, and the repair
// clears it. Elsewhere nothing is read or written: the probe reports neither
// bit and the repair reports no change.
#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE2__) || \
    (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define TFIDF_SUBNORMAL_CONTROL_MXCSR 1
#include <xmmintrin.h>
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define TFIDF_SUBNORMAL_CONTROL_FPCR 1
#endif

namespace tfidf {
namespace {

#if defined(TFIDF_SUBNORMAL_CONTROL_MXCSR)

constexpr unsigned kMxcsrFlushToZero = 0x8000;
constexpr unsigned kMxcsrDenormalsAreZero = 0x0040;

std::uint32_t subnormal_failures() {
    const unsigned csr = _mm_getcsr();
    std::uint32_t failures = fp_ok;
    if (csr & kMxcsrFlushToZero) failures |= fp_flush_to_zero;
    if (csr & kMxcsrDenormalsAreZero) failures |= fp_denormals_are_zero;
    return failures;
}

bool clear_subnormal_modes() {
    const unsigned csr = _mm_getcsr();
    const unsigned cleared = csr & ~(kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
    if (cleared == csr) return false;
    _mm_setcsr(cleared);
    return true;
}

#elif defined(TFIDF_SUBNORMAL_CONTROL_FPCR)

constexpr std::uint64_t kFpcrFlushToZero = std::uint64_t{1} << 24;

std::uint64_t read_fpcr() {
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}

std::uint32_t subnormal_failures() {
    if (!(read_fpcr() & kFpcrFlushToZero)) return fp_ok;
    return fp_flush_to_zero | fp_denormals_are_zero;
}

bool clear_subnormal_modes() {
    const std::uint64_t fpcr = read_fpcr();
    const std::uint64_t cleared = fpcr & ~kFpcrFlushToZero;
    if (cleared == fpcr) return false;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(cleared));
    return true;
}

#else

std::uint32_t subnormal_failures() { return fp_ok; }
bool clear_subnormal_modes() { return false; }

#endif

// (1 + 2^-27)^2 - 1 as a product and a separate sum. Rounded to nearest, the
// product loses its 2^-54 term and the result is exactly 2^-26; a fused
// multiply-add keeps the term, and upward rounding rounds the product up.
// The operands pass through volatile storage so that the compiler cannot
// evaluate any of it while building the module.
bool contraction_probe_fails() {
    volatile double one = 1.0;
    volatile double step = 0x1p-27;
    volatile double x = one + step;
    volatile double y = one + step;
    volatile double z = -1.0;
    const double product = x * y;
    const double result = product + z;
    return !(result == 0x1p-26);
}

// Messages in priority order; the first whose bit is set is the one reported.
constexpr std::pair<std::uint32_t, const char*> kMessagesByPriority[] = {
    {fp_fma_contraction,
     "FMA contraction is active (need -ffp-contract=off, or /fp:strict on MSVC)"},
    {fp_flush_to_zero, "flush-to-zero is set (a BLAS may have set MXCSR.FTZ)"},
    {fp_denormals_are_zero, "denormals-are-zero is set (a BLAS may have set MXCSR.DAZ)"},
    {fp_reassociation, "the compiler is reassociating floating-point sums"},
    {fp_constant_folding, "constants are folded at extended precision"},
    {fp_rounding_mode, "the rounding mode is not round-to-nearest-even"},
};

}  // namespace

std::uint32_t fp_selftest() {
    std::uint32_t failures = fp_ok;
    if (contraction_probe_fails()) failures |= fp_fma_contraction;
    if (std::fegetround() != FE_TONEAREST) failures |= fp_rounding_mode;
    failures |= subnormal_failures();
    return failures;
}

const char* fp_describe(std::uint32_t flags) {
    if (flags == fp_ok) return "ok";
    for (const auto& [bit, message] : kMessagesByPriority)
        if (flags & bit) return message;
    return "unknown floating-point environment failure";
}

bool fp_restore_subnormals() { return clear_subnormal_modes(); }

}  // namespace tfidf
