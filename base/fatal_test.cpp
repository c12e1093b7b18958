/*
 * Runs each fatal path in a child process and matches its exit status and standard error.
 */
#include "base/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace base {
namespace {

TEST(Fatal, WritesMarkedLineAndExitsWithOne) {
  EXPECT_EXIT(fatal("缺 POSTGRES_DSN"), testing::ExitedWithCode(1), "^❌ 缺 POSTGRES_DSN\n$");
}

TEST(Fatal, IsAlwaysExactlyOneLine) {
  EXPECT_EXIT(fatal("TTS 失败：quota\nexceeded \x1b[2J\r"), testing::ExitedWithCode(1),
              "^❌ TTS 失败：quota\\\\nexceeded \\\\x1b\\[2J\\\\r\n$");
}

TEST(Fatal, FailedWriteToStandardOutput) {
  // Writes to /dev/full fail with ENOSPC. Status 3 would mean the redirect failed, and 0 that the
  // lost write went unnoticed.
  EXPECT_EXIT(
      {
        if (!std::freopen("/dev/full", "w", stdout)) std::_Exit(3);
        writeStdout("a line\n");
        flushStdout();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "^❌ 写标准输出失败：No space left on device\n$");
}

}  // namespace
}  // namespace base
