// Helpers shared by the fuzz targets: a failed invariant prints what broke and
// aborts, which libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzzcheck {

// The passphrase the sealing targets and the seed generator share, so that
// the sealed seeds open under the fuzzers' cipher.
inline constexpr const char* kSecretKey = "fuzz-fixed-passphrase-7f3a";

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace fuzzcheck

#define FUZZ_CHECK(cond)                                       \
  do {                                                         \
    if (!(cond)) ::fuzzcheck::fail(#cond, __FILE__, __LINE__); \
  } while (0)
