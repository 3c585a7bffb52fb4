// Read-only views of one-dimensional argument arrays.
//
// A view refers to memory owned by the caller (or by an object that copied
// the caller's array) and is valid only while that owner lives; nothing
// writes through it.
#pragma once

#include <cstdint>

namespace tfidf {

template <class T>
struct ArrayView {
    const T* data = nullptr;
    std::uint64_t size = 0;

    const T& operator[](std::uint64_t i) const { return data[i]; }
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
    bool empty() const { return size == 0; }

    // The first n elements (all of them when n exceeds the length).
    ArrayView prefix(std::uint64_t n) const { return {data, n < size ? n : size}; }
    // Elements [first, last); the caller guarantees first <= last <= size.
    ArrayView slice(std::uint64_t first, std::uint64_t last) const {
        return {data + first, last - first};
    }
};

// One sparse vector: entry k is (indices[k], values[k]). Built by
// make_sparse_vector, which guarantees that both views have the same length.
struct SparseVector {
    ArrayView<std::int32_t> indices;
    ArrayView<double> values;
    std::int32_t dim = 0;

    std::uint64_t size() const { return values.size; }
};

}  // namespace tfidf
