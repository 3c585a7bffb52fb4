#include "module/binding.hpp"

namespace tfidf::bind {

void register_compare(nb::module_&) {}

}  // namespace tfidf::bind
