// Storage for the index's large arrays.
//
// Constructing an index writes a few hundred megabytes of fresh memory for a
// large corpus, and with 4 KiB pages the page faults cost more than the work
// itself. Arrays of at least 2 MiB are therefore mapped on a 2 MiB boundary
// and offered to the kernel's transparent huge pages where the platform has
// them; elsewhere, and for smaller arrays, they come from operator new. New
// elements are left uninitialised: every array allocated here is written in
// full before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tfidf {

namespace bulk {

constexpr std::size_t kHugePage = std::size_t{1} << 21;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr std::size_t kPage = 4096;

inline bool mapped(std::size_t bytes) { return bytes >= kHugePage; }

// Only whole 2 MiB ranges can become huge pages, so the mapping starts on a
// 2 MiB boundary; its length is not rounded up beyond the page, so that the
// tail costs no more memory than it holds.
inline void* map(std::size_t bytes) {
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t length = (bytes + kPage - 1) & ~(kPage - 1);
    const std::size_t reserved = length + kHugePage - kPage;
    void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (first + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    const std::size_t head = start - first;
    if (head != 0) ::munmap(raw, head);
    if (reserved - head != length)
        ::munmap(reinterpret_cast<void*>(start + length), reserved - head - length);
    // advice only: without huge pages the mapping works as well, only slower
    ::madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(start);
}

inline void unmap(void* p, std::size_t bytes) {
    ::munmap(p, (bytes + kPage - 1) & ~(kPage - 1));
}
#else
inline bool mapped(std::size_t) { return false; }
inline void* map(std::size_t) { throw std::bad_alloc(); }
inline void unmap(void*, std::size_t) {}
#endif

}  // namespace bulk

template <class T>
struct BulkAllocator {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));
    using value_type = T;
    using is_always_equal = std::true_type;

    BulkAllocator() = default;
    template <class U>
    BulkAllocator(const BulkAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bulk::mapped(bytes)) return static_cast<T*>(bulk::map(bytes));
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bulk::mapped(bytes))
            bulk::unmap(p, bytes);
        else
            ::operator delete(p);
    }

    // default-initialisation: no zero fill of elements about to be overwritten
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BulkAllocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const BulkAllocator<U>&) const noexcept {
        return false;
    }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;

}  // namespace tfidf
