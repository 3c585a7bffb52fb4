// The build record: how this binary was built, fixed when it was compiled.
#pragma once

#include <array>
#include <utility>

namespace tfidf {

struct BuildRecord {
    // Keys and values in the order in which the record is reported: the eight
    // texts, then the three flags.
    std::array<std::pair<const char*, const char*>, 8> text;
    std::array<std::pair<const char*, bool>, 3> flags;
};

const BuildRecord& build_record();

}  // namespace tfidf
