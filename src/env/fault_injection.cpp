// The allocation hook of the fault-injection build (fault_injection.hpp);
// empty in every other build.
#if TFIDF_FAULT_INJECTION

#include "env/fault_injection.hpp"

#include <atomic>
#include <cstddef>
#include <new>

namespace tfidf::fault {

namespace {

std::atomic<std::uint64_t> made{0};
std::atomic<std::uint64_t> until_failure{0};  // 0: none fails

// Counts an allocation; true for the one that is to fail.
bool fails_now() noexcept {
    made.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t left = until_failure.load(std::memory_order_relaxed);
    while (left != 0 &&
           !until_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left == 1;
}

void count_allocation() {
    if (fails_now()) throw std::bad_alloc();
}

}  // namespace

std::uint64_t fail_allocation(std::uint64_t n) noexcept {
    until_failure.store(n, std::memory_order_relaxed);
    return made.exchange(0, std::memory_order_relaxed);
}

}  // namespace tfidf::fault

// The real operator new of each form (--wrap=<symbol> names it
// __real_<symbol>), and the module's calls to it, redirected here.
extern "C" {
using std::align_val_t;
using std::nothrow_t;

void* __real__Znwm(std::size_t size);
void* __real__Znam(std::size_t size);
void* __real__ZnwmSt11align_val_t(std::size_t size, align_val_t alignment);
void* __real__ZnamSt11align_val_t(std::size_t size, align_val_t alignment);
void* __real__ZnwmRKSt9nothrow_t(std::size_t size, const nothrow_t& tag) noexcept;
void* __real__ZnamRKSt9nothrow_t(std::size_t size, const nothrow_t& tag) noexcept;

void* __wrap__Znwm(std::size_t size) {
    tfidf::fault::count_allocation();
    return __real__Znwm(size);
}
void* __wrap__Znam(std::size_t size) {
    tfidf::fault::count_allocation();
    return __real__Znam(size);
}
void* __wrap__ZnwmSt11align_val_t(std::size_t size, align_val_t alignment) {
    tfidf::fault::count_allocation();
    return __real__ZnwmSt11align_val_t(size, alignment);
}
void* __wrap__ZnamSt11align_val_t(std::size_t size, align_val_t alignment) {
    tfidf::fault::count_allocation();
    return __real__ZnamSt11align_val_t(size, alignment);
}
// The forms that report a failure with a null pointer (std::stable_sort's
// buffer comes from one, and it falls back to sorting in place).
void* __wrap__ZnwmRKSt9nothrow_t(std::size_t size, const nothrow_t& tag) noexcept {
    return tfidf::fault::fails_now() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, tag);
}
void* __wrap__ZnamRKSt9nothrow_t(std::size_t size, const nothrow_t& tag) noexcept {
    return tfidf::fault::fails_now() ? nullptr : __real__ZnamRKSt9nothrow_t(size, tag);
}
}

#endif
