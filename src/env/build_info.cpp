/*
 * Builds one constant record of how the binary was made, pairing each reported key with a value
 * from the version and build configuration headers, and hands out a reference to it.
 */
#include "env/build_info.hpp"

#include "tfidf/version.hpp"
#include "tfidf_build_record.hpp"

namespace tfidf {

const BuildRecord& build_record() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr BuildRecord record{
        {{{"version", kVersion},
          {"git_sha", build_config::kGitSha},
          {"compiler_id", build_config::kCompilerId},
          {"compiler_ver", build_config::kCompilerVersion},
          {"build_type", build_config::kBuildType},
          {"numeric_flags", build_config::kNumericFlags},
          {"system", build_config::kSystem},
          {"processor", build_config::kProcessor}}},
        {{{"arch_tune", build_config::kArchTune},
          {"fast_math", build_config::kFastMath},
          {"reproducible", build_config::kReproducible}}}};
    return record;
}

}  // namespace tfidf
