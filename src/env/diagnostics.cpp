// Private diagnostics for the tests, outside the module's public surface:
// they enter the module dictionary after every public name.
#include "env/fault_injection.hpp"
#include "module/binding.hpp"
#include "tfidf/lanes.hpp"

namespace tfidf::bind {

void register_diagnostics(nb::module_& m) {
    m.def("_simd_level", &lanes::widest_in_use,
          "The SIMD level the kernels run at here: avx, sse2 or scalar.");
#if TFIDF_FAULT_INJECTION
    m.def("_fail_allocation", &fault::fail_allocation, "n"_a,
          "Make the n-th allocation from now fail (0: none); returns the number of "
          "allocations made since the previous call. Fault-injection builds only.");
#endif
}

}  // namespace tfidf::bind
