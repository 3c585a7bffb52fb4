// The two error kinds the module's own checks raise. The binding layer
// translates them: InvalidArgument becomes ValueError, OutOfRange IndexError;
// std::bad_alloc becomes MemoryError. Each message is a fixed lower-case
// sentence without a final full stop.
#pragma once

#include <stdexcept>

namespace tfidf {

using InvalidArgument = std::invalid_argument;
using OutOfRange = std::out_of_range;

}  // namespace tfidf
