/*
 * Checks the two masking functions on literal texts: sealed bodies inside plain, quoted and
 * escaped surroundings, then a known secret.
 */
#include "base/mask.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskSealed, EverySealedBodyIsCutAndTheRestStays) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The closing quote or backslash is outside the base64url alphabet, so it ends the body and
  // survives.
  const Case cases[] = {
      {"", ""},
      {"nothing sealed here", "nothing sealed here"},
      {R"(ERROR: rejected {"api_key":"enc:1:ibBIEhG-A6I_wh3"})", R"(ERROR: rejected {"api_key":"enc:1:***"})"},
      {"enc:1:AAAA enc:1:BBBB_-9", "enc:1:*** enc:1:***"},
      {R"(escaped {\"api_key\":\"enc:1:x9Zq\"})", R"(escaped {\"api_key\":\"enc:1:***\"})"},
      {"a bare enc:1: or enc:1:… stays", "a bare enc:1: or enc:1:… stays"},
      {"ENC:1:AAAA is not sealed", "ENC:1:AAAA is not sealed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::maskSealed(c.in), c.want);
  }
}

TEST(MaskSecret, EveryOccurrenceAndNothingForAnEmptySecret) {
  // Adjacent occurrences are replaced one by one, so k1k1 gives six asterisks.
  EXPECT_EQ(base::maskSecret("k1 and k1k1", "k1"), "*** and ******");
  EXPECT_EQ(base::maskSecret("text", ""), "text");
}

}  // namespace
