# Warnings, sanitizers and the helpers that every folder uses.

add_library(velmorax_options INTERFACE)
target_compile_options(velmorax_options INTERFACE -Wall -Wextra -Wpedantic
  -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  # clang checks the locking annotations of base/thread_annotations.h.
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety>)
if(VELMORAX_WERROR)
  target_compile_options(velmorax_options INTERFACE -Werror)
endif()
target_include_directories(velmorax_options INTERFACE ${PROJECT_SOURCE_DIR})

# Hardened binaries (the release preset turns this on; the package is built
# from that tree): fortified string and memory functions, stack protector
# and stack-clash protection, control-flow protection, position-independent
# executables, and full RELRO with immediate binding (-z now), so that the
# relocation tables are read-only once the program starts.
option(VELMORAX_HARDEN "Build hardened binaries (fortify, stack protector, PIE, full RELRO)" OFF)
if(VELMORAX_HARDEN)
  if(NOT VELMORAX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELMORAX_HARDEN is for release builds: leave VELMORAX_SANITIZE empty")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  # Fortification needs the optimiser: not in a Debug build.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Sanitizers: on the options target, so that every library, test and tool
# (each links velmorax_options) is compiled and linked with them.
if(VELMORAX_SANITIZE STREQUAL "address")
  target_compile_options(velmorax_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                    -fno-sanitize-recover=undefined)
  target_link_options(velmorax_options INTERFACE -fsanitize=address,undefined)
elseif(VELMORAX_SANITIZE STREQUAL "thread")
  # g++ 12 warns that Asio's fences (internal/voice, tests/speech) are not
  # seen by ThreadSanitizer; the mutexes beside them are, so the warning is
  # noise.
  target_compile_options(velmorax_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                                    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(velmorax_options INTERFACE -fsanitize=thread)
elseif(NOT VELMORAX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMORAX_SANITIZE must be empty, address or thread")
endif()

# libFuzzer builds (the targets are in fuzz/CMakeLists.txt): every target
# gets coverage instrumentation and ASan + UBSan, so the fuzz targets see
# into the libraries they drive. clang only: with another compiler
# fuzz/CMakeLists.txt warns and builds nothing.
option(VELMORAX_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VELMORAX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(NOT VELMORAX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELMORAX_FUZZ brings its own sanitizers: leave VELMORAX_SANITIZE empty")
  endif()
  target_compile_options(velmorax_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmorax_options INTERFACE -fsanitize=address,undefined)
endif()

# Precompiled headers: the standard, fmt, tl::expected and nlohmann headers
# cost about 3 s of parsing in each translation unit, and GoogleTest another
# 3 s in each test source. Two small targets build them once per tree
# (velmorax_pch, and velmorax_test_pch for the tests, both made by
# velmorax_pch_target in the top-level CMakeLists.txt), and every other
# target reuses them. -Winvalid-pch turns a PCH that the compiler refuses into
# an error rather than a silent slow build. Set CMAKE_DISABLE_PRECOMPILE_HEADERS
# to build without (scripts/lint does: clang-tidy reads the sources as they
# stand).
set(VELMORAX_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <vector> <fmt/format.h> <tl/expected.hpp> <nlohmann/json.hpp>)
if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_compile_options(-Winvalid-pch)
endif()

# velmorax_pch_target(name [HEADERS ...] [DEPS ...]): an object target that
# precompiles VELMORAX_PCH_HEADERS and HEADERS. It links what those headers
# need (and DEPS), so that it compiles with the same flags as the targets that
# reuse it: g++ refuses a precompiled header built with other flags.
function(velmorax_pch_target name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PUBLIC velmorax_options fmt::fmt tl::expected nlohmann_json::nlohmann_json
                                       PkgConfig::UTF8PROC ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${VELMORAX_PCH_HEADERS} ${ARG_HEADERS})
endfunction()

# velmorax_library(name SOURCES ... DEPS ...)
function(velmorax_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC velmorax_options ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM velmorax_pch)
endfunction()

# velmorax_runs(target program...): `target` runs these programs as child
# processes. They are built first, and each one's path is the macro
# <PROGRAM>_BIN (mirasol -> MIRASOL_BIN, quellet -> QUELLET_BIN).
function(velmorax_runs target)
  foreach(program IN LISTS ARGN)
    string(TOUPPER "${program}_BIN" macro)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

# velmorax_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [RUNS program...])
# A GoogleTest executable; each test case becomes one CTest test. RUNS as in
# velmorax_runs. Label "tsan"
# marks the tests that the thread-sanitizer stage runs; "pg" those that need
# the PostgreSQL server that the test command starts; "pgserver" the store's
# server tests, which scripts/pg_versions runs again on other server versions.
function(velmorax_test name)
  if(NOT VELMORAX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;RUNS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmorax_options ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM velmorax_test_pch)
  velmorax_runs(${name} ${ARG_RUNS})
  # gtest_discover_tests flattens list-valued PROPERTIES, so labels and the
  # timeout are applied by a small script that CTest runs after discovery.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT})\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY VELMORAX_TSAN_TESTS ${name})
  endif()
endfunction()

# tsan_tests: every test executable labelled tsan (with what it runs), so the
# thread-sanitizer stage builds only what it tests. Called once, at the end of
# the top-level CMakeLists.txt.
function(velmorax_tsan_tests_target)
  get_property(tests GLOBAL PROPERTY VELMORAX_TSAN_TESTS)
  add_custom_target(tsan_tests)
  if(tests)
    add_dependencies(tsan_tests ${tests})
  endif()
endfunction()

# velmorax_benchmark(name SOURCES ... DEPS ... [RUNS program...])
function(velmorax_benchmark name)
  if(NOT VELMORAX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;RUNS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velmorax_options ${ARG_DEPS} benchmark::benchmark)
  velmorax_runs(${name} ${ARG_RUNS})
endfunction()
