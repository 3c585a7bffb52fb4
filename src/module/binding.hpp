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

template <class T>
ArrayView<T> view_of(const InArray<T>& a) {
    return {a.data(), static_cast<std::uint64_t>(a.shape(0))};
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
