/*
 * Checks the time prefix and the exact lines that reach standard error.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace base {
namespace {

TEST(Log, PrefixIsLocalDateAndTimeWithSlashesAndColons) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is pinned to UTC above because the prefix uses local time.
  EXPECT_EQ(logPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(logPrefix(1798307994), "2026/12/26 17:59:54 ");
}

TEST(Log, OneLinePerMessageOnStandardError) {
  testing::internal::CaptureStderr();
  logf("[store] 迁移 #{}({}) 已应用", 1, "ledger_grant_ref_unique");
  logLine("second\n");
  // The final newline is dropped before escaping, while the inner one comes out as a backslash and
  // n, keeping the message on one line.
  logLine("[store] 迁移失败: ERROR: x\nDETAIL: \x1b[31my\n");
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[store\] 迁移 #1\(ledger_grant_ref_unique\) 已应用
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} second
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[store\] 迁移失败: ERROR: x\\nDETAIL: \\x1b\[31my
)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
}  // namespace base
