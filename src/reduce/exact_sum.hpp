// The exact policy over a whole array.
#pragma once

#include "tfidf/array_view.hpp"

namespace tfidf {

// Bit for bit the exact policy's sum of the terms in order. When every term
// is finite and no partial sum can come near overflow, that result is the
// exact mathematical sum rounded once to nearest-even, and it is computed in
// fixed point at a few nanoseconds per term; otherwise (infinities, NaN,
// magnitudes near the overflow threshold) the partials algorithm runs as
// written.
double exact_array_sum(ArrayView<double> terms);

}  // namespace tfidf
