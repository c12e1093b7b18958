#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/env_testutil.h"

namespace base {
namespace {

using testutil::ScopedEnv;

TEST(Env, UnsetAndEmptyAreTheSameAndNothingIsTrimmed) {
  ::unsetenv("VELMORAX_TEST_VAR");
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "");
  ::setenv("VELMORAX_TEST_VAR", "", 1);
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "");
  ::setenv("VELMORAX_TEST_VAR", "  a b \t", 1);
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "  a b \t");
}

TEST(EnvInt, OnlyPlainPositiveIntegersCount) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t want;
  };
  const Case cases[] = {
      {nullptr, 25},
      {"", 25},
      {"0", 25},
      {"-1", 25},
      {"abc", 25},
      {" 8", 25},
      {"8 ", 25},
      {"8", 8},
      {"+8", 8},
      {"-0", 25},
      {"+", 25},
      {"-", 25},
      {"0x10", 25},
      {"1_000", 25},
      {"1e3", 25},
      {"3.0", 25},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 25},
      {"99999999999999999999", 25},
      {"+-8", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    ScopedEnv env("VELMORAX_TEST_INT", c.value);
    EXPECT_EQ(envInt("VELMORAX_TEST_INT", 25), c.want);
  }
}

}  // namespace
}  // namespace base
