// Probe, description and repair of the calling thread's floating-point
// environment. Every result of the module assumes binary64 operations rounded
// to nearest, without fused multiply-add, with subnormal numbers honoured.
#pragma once

#include <cstdint>

namespace tfidf {

// The FpFailure bits of the calling thread's current environment; changes nothing.
std::uint32_t fp_selftest();

// One message for a bit set, chosen by the priority of its bits.
const char* fp_describe(std::uint32_t flags);

// Clears flush-to-zero and denormals-are-zero in the calling thread; true if
// anything changed. Other control bits and the rounding mode are kept.
bool fp_restore_subnormals();

}  // namespace tfidf
