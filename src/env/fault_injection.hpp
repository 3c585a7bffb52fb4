// Test-only fault injection (CMake's TFIDF_FAULT_INJECTION, off by default and
// never in a release build): a test makes the n-th allocation of the module
// from now fail as a real failure would, with std::bad_alloc, to walk through
// every failure path under the sanitizers.
//
// Every operator new that the module's own code calls (not nanobind's, which
// allocates where it cannot fail) passes through one hook: the linker
// redirects the calls (--wrap) to the functions in fault_injection.cpp, which
// count them and then call the real operator new, so that the sanitizers keep
// seeing every allocation as their own.
#pragma once

#include <cstdint>

namespace tfidf::fault {

// Makes the n-th allocation from now fail (0: none); returns the number of
// allocations made since the previous call.
std::uint64_t fail_allocation(std::uint64_t n) noexcept;

}  // namespace tfidf::fault
