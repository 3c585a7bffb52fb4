// Conventions at the Python boundary, shared by every registration function.
//
// Array arguments are read-only, one-dimensional, C-contiguous CPU arrays of
// one exact element type; anything else is converted in nanobind's second
// overload pass (NumPy's astype, default casting) or refused with TypeError.
// Results are owned vectors moved into a capsule-owned holder and exported as
// new, writable NumPy arrays without copying an element. The module's own
// errors are std::invalid_argument (ValueError) and std::out_of_range
// (IndexError), which nanobind translates by default.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tfidf/array_view.hpp"

namespace tfidf::bind {

namespace nb = nanobind;
using namespace nb::literals;

template <class T>
using InArray = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using F64Array = InArray<double>;
using I32Array = InArray<std::int32_t>;
using I64Array = InArray<std::int64_t>;

template <class T>
using OutArray = nb::ndarray<nb::numpy, T>;

// The view of one array argument, passed straight to the operation:
// `op(view_of(a), ...)`. The operations read elements through typed pointers,
// which must be aligned for the element type, but a contiguous array of the
// exact dtype is accepted wherever its data lie (a NumPy array over a buffer
// at an odd byte offset, say). Such an array is first copied into aligned
// storage owned by this temporary, which lives until the end of the
// full-expression, that is until the operation has returned.
template <class T>
class ArgumentView {
public:
    explicit ArgumentView(const InArray<T>& a)
        : view_{a.data(), static_cast<std::uint64_t>(a.shape(0))} {
        const void* data = a.data();
        if (view_.size != 0 && reinterpret_cast<std::uintptr_t>(data) % alignof(T) != 0) {
            aligned_.resize(view_.size);
            std::memcpy(aligned_.data(), data, view_.size * sizeof(T));
            view_.data = aligned_.data();
        }
    }
    ArgumentView(const ArgumentView&) = delete;
    ArgumentView& operator=(const ArgumentView&) = delete;

    operator ArrayView<T>() const { return view_; }

private:
    ArrayView<T> view_;
    std::vector<T> aligned_;
};

template <class T>
ArgumentView<T> view_of(const InArray<T>& a) {
    return ArgumentView<T>(a);
}

template <class T>
OutArray<T> export_array(std::vector<T>&& values) {
    auto holder = std::make_unique<std::vector<T>>(std::move(values));
    nb::capsule owner(holder.get(),
                      [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    std::vector<T>* data = holder.release();
    const std::size_t shape[1] = {data->size()};
    return OutArray<T>(data->data(), 1, shape, owner);
}

// One registration function per subsystem, called by the module entry in the
// order in which their names enter the module dictionary.
void register_env(nb::module_& m);
void register_reduce(nb::module_& m);
void register_index(nb::module_& m);
void register_rank(nb::module_& m);
void register_stability(nb::module_& m);
void register_compare(nb::module_& m);

}  // namespace tfidf::bind
