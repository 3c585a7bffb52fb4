#include "module/binding.hpp"

namespace tfidf::bind {

void register_rank(nb::module_&) {}

}  // namespace tfidf::bind
