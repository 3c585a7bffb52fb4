#include "module/binding.hpp"

namespace tfidf::bind {

void register_index(nb::module_&) {}

}  // namespace tfidf::bind
