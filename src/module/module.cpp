// The module entry: nanobind's multi-phase initialisation runs this body as
// the module's execution step. Names enter the module dictionary in exactly
// the order below; any failure fails the import as a whole.
#include "module/binding.hpp"
#include "tfidf/codes.hpp"
#include "tfidf/version.hpp"

namespace {

using namespace tfidf;
namespace nb = nanobind;

template <class Code, std::size_t N>
void publish_codes(nb::module_& m, const char* name, const CodeName<Code> (&codes)[N]) {
    nb::dict table;
    for (const auto& [key, value] : codes) table[key] = value;
    m.attr(name) = table;
}

}  // namespace

NB_MODULE(_tfidf_native, m) {
    m.attr("__doc__") =
        "Native evaluator for the quorvane pipeline: reproducible TF-IDF scoring, "
        "ranking and ranking-stability measures.";
    m.attr("__version__") = kVersion;
    m.attr("__abi__") = kAbiVersion;

    bind::register_env(m);
    publish_codes(m, "FP_FAILURE", kFpFailureCodes);
    bind::register_reduce(m);
    bind::register_index(m);
    publish_codes(m, "REDUCTION", kReductionCodes);
    publish_codes(m, "ALGORITHM", kAlgorithmCodes);
    bind::register_rank(m);
    bind::register_stability(m);
    bind::register_compare(m);
    m.attr("FKS_PENALTY") = kFksPenalty;
    publish_codes(m, "SELECTION", kSelectionCodes);
    bind::register_diagnostics(m);
    bind::register_fit(m);
}
