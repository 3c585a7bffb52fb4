// Requests for cache lines that a loop will touch shortly, where the hardware
// cannot foresee the address. Hints only: without them the code is the same.
#pragma once

namespace tfidf {

inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

inline void prefetch_for_write(void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1);
#else
    (void)p;
#endif
}

}  // namespace tfidf
