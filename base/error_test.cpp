/*
 * Checks that wrapping keeps message, cause and code, and that sentinels match by identity.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapPrintsPrefixThenCauseAndKeepsIt) {
  const Error root("connection refused", "08006");
  const Error mid = Error::wrap("连接火山 TTS 失败: ", root);
  const Error top = Error::wrap("TTS 失败：", mid);
  EXPECT_EQ(top.message(), "TTS 失败：连接火山 TTS 失败: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  // Neither wrapper has a code, so the search goes two levels down to the root.
  EXPECT_EQ(top.findCode(), "08006");
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  static const Error sentinel("postgres store disabled");
  const Error copy = sentinel;
  const Error lookalike("postgres store disabled");
  EXPECT_TRUE(copy.is(sentinel));
  // Wrapping copies the cause, and that copy still shares the sentinel's record.
  EXPECT_TRUE(Error::wrap("x: ", copy).is(sentinel));
  EXPECT_FALSE(lookalike.is(sentinel));
}

}  // namespace
}  // namespace base
