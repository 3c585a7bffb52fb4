#include "module/binding.hpp"

namespace tfidf::bind {

void register_env(nb::module_&) {}

}  // namespace tfidf::bind
