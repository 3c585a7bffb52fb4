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
#include <type_traits>
#include <utility>
#include <vector>

#include "tfidf/array_view.hpp"

namespace tfidf::bind {

namespace nb = nanobind;
using namespace nb::literals;

template <class T>
using InArray = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// An array argument: a view of the caller's data, plus the imported (or
// converted) array that keeps it alive for the call when nanobind's ndarray
// conversion produced it. See the type caster below.
//
// The operations read elements through typed pointers, which must be aligned
// for the element type, but a contiguous array of the exact dtype is accepted
// wherever its data lie (a NumPy array over a buffer at an odd byte offset,
// say). Such an array is copied into aligned storage owned by the argument,
// which lives until the operation has returned. The copy is made when the
// operation asks for the view, not during the conversion, which cannot fail:
// there a failure to allocate it would end the interpreter, where here it is
// MemoryError. The caller's data stay put meanwhile (see the type caster).
template <class T>
class ArrayArg {
public:
    ArrayArg() = default;
    ArrayArg(const T* data, std::uint64_t size) : view_{data, size} {}
    explicit ArrayArg(InArray<T> array)
        : view_{array.data(), static_cast<std::uint64_t>(array.shape(0))},
          array_(std::move(array)) {}

    ArrayView<T> view() const {
        if (view_.size == 0 || reinterpret_cast<std::uintptr_t>(view_.data) % alignof(T) == 0)
            return view_;
        if (aligned_.empty()) {
            aligned_.resize(view_.size);
            std::memcpy(aligned_.data(), view_.data, view_.size * sizeof(T));
        }
        return {aligned_.data(), view_.size};
    }

private:
    ArrayView<T> view_;
    InArray<T> array_;
    mutable std::vector<T> aligned_;
};

using F64Array = ArrayArg<double>;
using I32Array = ArrayArg<std::int32_t>;
using I64Array = ArrayArg<std::int64_t>;

template <class T>
using OutArray = nb::ndarray<nb::numpy, T>;

template <class T>
ArrayView<T> view_of(const ArrayArg<T>& a) {
    return a.view();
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

// Whether a buffer-protocol format names T's kind of element in native byte
// order: one format character, optionally after '@', '=' or this machine's
// byte-order mark (ctypes writes "<d", for instance). The buffer's itemsize,
// checked beside it, decides the width.
template <class T>
inline bool is_native_format(const char* format) {
    if (format == nullptr) return false;
    const std::uint16_t one = 1;
    unsigned char low_byte = 0;
    std::memcpy(&low_byte, &one, 1);
    const char native_order = low_byte == 1 ? '<' : '>';
    if (format[0] == '@' || format[0] == '=' || format[0] == native_order) ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    const char c = format[0];
    if constexpr (std::is_same_v<T, double>) {
        return c == 'd';
    } else {
        static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
        return c == 'i' || c == 'l' || c == 'q';
    }
}

// A class's type object belongs to nanobind's per-interpreter state, not to
// the module: importing the module again in the same interpreter (after it
// was removed from sys.modules) finds the type registered already, with all
// its members. The new module then gets that same type under the class's
// name, in the class's place, and the class is not registered again. True
// when that is the case.
template <class T>
bool reuse_registered_class(nb::module_& m, const char* name) {
    const nb::handle existing = nb::type<T>();
    if (!existing.is_valid()) return false;
    m.attr(name) = existing;
    return true;
}

// One registration function per subsystem, called by the module entry in the
// order in which their names enter the module dictionary.
void register_env(nb::module_& m);
void register_reduce(nb::module_& m);
void register_index(nb::module_& m);
void register_rank(nb::module_& m);
void register_stability(nb::module_& m);
void register_compare(nb::module_& m);
// Private names, after every public one: diagnostics for the tests, the fit's
// term table.
void register_diagnostics(nb::module_& m);
void register_fit(nb::module_& m);

}  // namespace tfidf::bind

namespace nanobind::detail {

// Array arguments accept exactly what nanobind's ndarray conversion accepts,
// and show the same signature. A one-dimensional, C-contiguous buffer of the
// exact element type (a NumPy array, array.array, memoryview, ctypes array) is viewed
// through the buffer protocol directly, which is the common case and several
// times cheaper than a DLPack export; everything else goes through the
// ndarray conversion, including its converting second pass.
template <class T>
struct type_caster<tfidf::bind::ArrayArg<T>> {
    using Inner = make_caster<tfidf::bind::InArray<T>>;
    NB_TYPE_CASTER(tfidf::bind::ArrayArg<T>, Inner::Name)

    type_caster() = default;
    type_caster(const type_caster&) = delete;
    type_caster& operator=(const type_caster&) = delete;
    // The buffer stays exported until the call returns, so that converting a
    // later argument cannot resize or free the memory behind this view.
    ~type_caster() { release(); }

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        release();
        PyObject* object = src.ptr();
        if (PyObject_CheckBuffer(object)) {
            if (PyObject_GetBuffer(object, &buffer_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
                held_ = true;
                if (buffer_.ndim == 1 && buffer_.itemsize == static_cast<Py_ssize_t>(sizeof(T)) &&
                    tfidf::bind::is_native_format<T>(buffer_.format)) {
                    value = Value(static_cast<const T*>(buffer_.buf),
                                  static_cast<std::uint64_t>(buffer_.shape[0]));
                    return true;
                }
                // An exporter may leave out the strides of a contiguous
                // buffer even when asked for them (ctypes arrays do), and
                // nanobind's import would read them; a memoryview of the
                // object always carries them.
                const bool strides_missing = buffer_.ndim > 0 && buffer_.strides == nullptr;
                release();
                if (strides_missing) return from_memoryview(object, flags, cleanup);
            } else {
                PyErr_Clear();
            }
        }
        return from_ndarray(src, flags, cleanup) || from_swapped(src, flags, cleanup);
    }

private:
    bool from_ndarray(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        Inner inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        value = Value(std::move(inner.value));
        return true;
    }

    bool from_memoryview(PyObject* object, uint32_t flags, cleanup_list* cleanup) noexcept {
        nanobind::object view = nanobind::steal(PyMemoryView_FromObject(object));
        if (!view.is_valid()) {
            PyErr_Clear();
            return false;
        }
        return from_ndarray(view, flags, cleanup);
    }

    // A NumPy array in the other byte order offers neither DLPack nor a buffer
    // that the ndarray conversion imports, so its converting pass never sees
    // it. In that pass such an array is first swapped to native order by
    // NumPy's astype; the usual rules then apply to the swapped copy (which
    // the imported array keeps alive).
    bool from_swapped(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        if (!(flags & cast_flags::convert)) return false;
        try {
            if (!hasattr(src, "dtype") || !hasattr(src, "astype")) return false;
            const nanobind::object dtype = src.attr("dtype");
            if (!hasattr(dtype, "isnative") || !hasattr(dtype, "newbyteorder")) return false;
            bool native = true;
            if (!try_cast(dtype.attr("isnative"), native, false) || native) return false;
            const nanobind::object swapped =
                src.attr("astype")(dtype.attr("newbyteorder")("="), arg("order") = "C");
            return from_ndarray(swapped, flags, cleanup);
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }

    void release() noexcept {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }

    Py_buffer buffer_{};
    bool held_ = false;
};

}  // namespace nanobind::detail
