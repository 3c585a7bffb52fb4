// The module's version: one constant, reported both as __version__ and by
// build_info(). The build sets it from the package metadata.
#pragma once

#ifndef TFIDF_VERSION
#error "TFIDF_VERSION must be defined by the build"
#endif

namespace tfidf {

inline constexpr char kVersion[] = TFIDF_VERSION;
inline constexpr char kAbiVersion[] = "0.4.0";

}  // namespace tfidf
