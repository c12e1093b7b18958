#include "base/fatal.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace base {
namespace {

TEST(Fatal, WritesMarkedLineAndExitsWithOne) {
  EXPECT_EXIT(fatal("缺 POSTGRES_DSN"), testing::ExitedWithCode(1), "^❌ 缺 POSTGRES_DSN\n$");
}

TEST(Env, UnsetAndEmptyAreTheSameAndNothingIsTrimmed) {
  ::unsetenv("VELMORAX_TEST_VAR");
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "");
  ::setenv("VELMORAX_TEST_VAR", "", 1);
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "");
  ::setenv("VELMORAX_TEST_VAR", "  a b \t", 1);
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "  a b \t");
}

}  // namespace
}  // namespace base
