/*
 * Exposes the build record and the floating-point probe, message and repair to Python. The last
 * three bind the C++ functions directly; only the build record is converted, into a new dict on
 * each call.
 */
#include "env/build_info.hpp"
#include "env/fp_env.hpp"
#include "module/binding.hpp"

namespace tfidf::bind {

void register_env(nb::module_& m) {
    m.def(
        "build_info",
        [] {
            const BuildRecord& record = build_record();
            nb::dict info;
            // A dict keeps insertion order, so the texts come out before the flags, in record
            // order.
            for (const auto& [key, value] : record.text) info[key] = value;
            for (const auto& [key, value] : record.flags) info[key] = value;
            return info;
        },
        "Compiler, flags and revision that produced this binary. Embedded verbatim\n"
        "into every run manifest so any published number is traceable to its build.");
    m.def("fp_selftest", &fp_selftest,
          "Probe the live floating-point environment. Returns a bitmask; 0 means ok.");
    m.def("fp_describe", &fp_describe, "flags"_a,
          "Human-readable rendering of an fp_selftest() bitmask.");
    m.def("fp_restore_subnormals", &fp_restore_subnormals,
          "Clear MXCSR FTZ/DAZ if a third-party BLAS has set them. True if changed.");
}

}  // namespace tfidf::bind
