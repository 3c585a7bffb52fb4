#include "module/binding.hpp"

namespace tfidf::bind {

void register_stability(nb::module_&) {}

}  // namespace tfidf::bind
