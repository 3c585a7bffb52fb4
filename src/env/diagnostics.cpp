// Private diagnostics for the tests, outside the module's public surface:
// they enter the module dictionary after every public name.
#include "module/binding.hpp"
#include "tfidf/lanes.hpp"

namespace tfidf::bind {

void register_diagnostics(nb::module_& m) {
    m.def("_simd_level", &lanes::widest_in_use,
          "The SIMD level the kernels run at here: avx, sse2 or scalar.");
}

}  // namespace tfidf::bind
