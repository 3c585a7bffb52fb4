# The build record that build_info() reports. Every value is fixed here, when
# the module is configured, and written into one generated header that only
# src/env/build_info.cpp includes: a new revision recompiles that file alone.
# Included from the top-level CMakeLists.txt once the _tfidf_native target and
# all of its compile and link options are set.

set(TFIDF_GIT_SHA "" CACHE STRING "Source revision recorded by build_info() when the \
source tree is not a git checkout (hexadecimal, at least 12 digits; the first 12 are kept)")

# Twelve lowercase hex digits of a revision, or "" when `revision` is not one.
function(tfidf_abbreviate_revision revision out_var)
  set(abbreviated "")
  if("${revision}" MATCHES "^[0-9a-fA-F]+$")
    string(LENGTH "${revision}" digits)
    if(digits GREATER_EQUAL 12)
      string(SUBSTRING "${revision}" 0 12 abbreviated)
      string(TOLOWER "${abbreviated}" abbreviated)
    endif()
  endif()
  set(${out_var} "${abbreviated}" PARENT_SCOPE)
endfunction()

# The revision of the source tree: HEAD when the source directory is itself the
# top of a git checkout (not merely somewhere inside another repository, as an
# unpacked source archive in a packager's own repository would be), else the
# TFIDF_GIT_SHA setting, else twelve zeros. An unusable value never fails the
# build; it is reported and replaced by the zeros.
function(tfidf_source_revision out_var)
  set(revision "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
      RESULT_VARIABLE status OUTPUT_VARIABLE toplevel
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND NOT "${toplevel}" STREQUAL "")
      file(REAL_PATH "${toplevel}" toplevel)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_dir)
      if("${toplevel}" STREQUAL "${source_dir}")
        execute_process(
          COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --verify HEAD
          RESULT_VARIABLE status OUTPUT_VARIABLE head
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(status EQUAL 0)
          tfidf_abbreviate_revision("${head}" revision)
        endif()
      endif()
    endif()
  endif()
  if("${revision}" STREQUAL "" AND NOT "${TFIDF_GIT_SHA}" STREQUAL "")
    tfidf_abbreviate_revision("${TFIDF_GIT_SHA}" revision)
    if("${revision}" STREQUAL "")
      message(WARNING "TFIDF_GIT_SHA=\"${TFIDF_GIT_SHA}\" is not a revision of at least 12 "
                      "hexadecimal digits; build_info() will report 000000000000")
    endif()
  endif()
  if("${revision}" STREQUAL "")
    set(revision "000000000000")
  endif()
  set(${out_var} "${revision}" PARENT_SCOPE)
endfunction()

# `text` as the body of a C++ string literal.
function(tfidf_string_literal text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

tfidf_source_revision(TFIDF_RECORD_GIT_SHA)

# Every flag that reaches the module's compile and link lines: the global and
# per-configuration flags (which also carry CXXFLAGS/LDFLAGS from the
# environment), the directory's and the target's own options.
string(TOUPPER "${CMAKE_BUILD_TYPE}" tfidf_config)
separate_arguments(tfidf_global_compile_flags NATIVE_COMMAND
                   "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tfidf_config}}")
get_directory_property(tfidf_directory_options COMPILE_OPTIONS)
get_target_property(tfidf_target_options _tfidf_native COMPILE_OPTIONS)
get_target_property(tfidf_target_link_options _tfidf_native LINK_OPTIONS)
separate_arguments(tfidf_global_link_flags NATIVE_COMMAND
                   "${CMAKE_MODULE_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS_${tfidf_config}}")
set(tfidf_applied_flags ${tfidf_global_compile_flags} ${tfidf_directory_options}
    ${tfidf_target_options} ${tfidf_target_link_options} ${tfidf_global_link_flags})
list(FILTER tfidf_applied_flags EXCLUDE REGEX "-NOTFOUND$")

# TFIDF_NUMERIC_FLAGS is the module's strict set. Floating-point flags that come
# from elsewhere are named in "numeric_flags" before it, in command-line order
# (on a conflict the later flag wins).
set(tfidf_foreign_numeric_flags ${tfidf_global_compile_flags} ${tfidf_directory_options})
list(FILTER tfidf_foreign_numeric_flags INCLUDE REGEX
     "^(-f(no-)?fast-math|-Ofast|-f(no-)?(unsafe-math-optimizations|associative-math|reciprocal-math|finite-math-only|signed-zeros|trapping-math|rounding-math|approx-func)|-ffp-contract=.*|-ffp-model=.*|-fexcess-precision=.*|-mfpmath=.*|-ffloat-store|-m(no-)?daz-ftz|[-/]fp:.*)$")
list(REMOVE_ITEM tfidf_foreign_numeric_flags ${TFIDF_NUMERIC_FLAG_LIST})
string(JOIN " " TFIDF_RECORD_NUMERIC_FLAGS ${tfidf_foreign_numeric_flags} ${TFIDF_NUMERIC_FLAGS})

set(TFIDF_RECORD_ARCH_TUNE false)
if("${tfidf_applied_flags}" MATCHES "(-march=|-mtune=|-mcpu=|[-/]arch:)")
  set(TFIDF_RECORD_ARCH_TUNE true)
endif()
set(TFIDF_RECORD_FAST_MATH false)
if("${tfidf_applied_flags}" MATCHES
   "(-ffast-math|-Ofast|-funsafe-math-optimizations|-fassociative-math|-freciprocal-math|-ffinite-math-only|-fno-signed-zeros|-fapprox-func|[-/]fp:fast)")
  set(TFIDF_RECORD_FAST_MATH true)
endif()
# Reproducible: the strict set alone, and no tuning or fast math anywhere.
set(TFIDF_RECORD_REPRODUCIBLE false)
if(NOT "${TFIDF_NUMERIC_FLAGS}" STREQUAL "" AND "${tfidf_foreign_numeric_flags}" STREQUAL ""
   AND NOT TFIDF_RECORD_ARCH_TUNE AND NOT TFIDF_RECORD_FAST_MATH)
  set(TFIDF_RECORD_REPRODUCIBLE true)
endif()

tfidf_string_literal("${CMAKE_CXX_COMPILER_ID}" TFIDF_RECORD_COMPILER_ID)
tfidf_string_literal("${CMAKE_CXX_COMPILER_VERSION}" TFIDF_RECORD_COMPILER_VER)
tfidf_string_literal("${CMAKE_BUILD_TYPE}" TFIDF_RECORD_BUILD_TYPE)
tfidf_string_literal("${CMAKE_SYSTEM_NAME}" TFIDF_RECORD_SYSTEM)
tfidf_string_literal("${CMAKE_SYSTEM_PROCESSOR}" TFIDF_RECORD_PROCESSOR)
tfidf_string_literal("${TFIDF_RECORD_NUMERIC_FLAGS}" TFIDF_RECORD_NUMERIC_FLAGS)

set(tfidf_record_dir "${CMAKE_CURRENT_BINARY_DIR}/build_record")
configure_file("${PROJECT_SOURCE_DIR}/src/env/build_record.hpp.in"
               "${tfidf_record_dir}/tfidf_build_record.hpp" @ONLY)
set_property(SOURCE "${PROJECT_SOURCE_DIR}/src/env/build_info.cpp"
             APPEND PROPERTY INCLUDE_DIRECTORIES "${tfidf_record_dir}")
message(STATUS "build record: revision ${TFIDF_RECORD_GIT_SHA}, numeric flags "
               "\"${TFIDF_RECORD_NUMERIC_FLAGS}\", arch_tune ${TFIDF_RECORD_ARCH_TUNE}, "
               "fast_math ${TFIDF_RECORD_FAST_MATH}, reproducible ${TFIDF_RECORD_REPRODUCIBLE}")
