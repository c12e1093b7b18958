// The character error rate: normalisation, the edit distance and the rate.
#include "cmd/quellet/cer.h"

#include <gtest/gtest.h>

namespace quellet {
namespace {

// Runs each pair through characterErrorRate as a whole, so a wrong distance may come from the
// repair, normalisation, filtering or the edit count.
TEST(CharacterErrorRate, ComparesNormalisedCodePointsWithoutPunctuationOrSpace) {
  struct Case {
    const char* name;
    std::string reference, hypothesis;
    std::size_t distance, referenceLength;
    std::optional<double> rate;
  };
  // Rates are edits over the counted reference units: 伞 against 雨伞雨伞 takes three insertions over
  // one unit, hence 3.0, so a rate may exceed 1. The weather sentence has 15 units because its
  // comma and full stop drop out.
  const Case cases[] = {
      {"both empty", "", "", 0, 0, std::nullopt},
      {"empty transcript: every character deleted", "北京天气", "", 4, 4, 1.0},
      {"empty sentence has no rate", "", "多了", 2, 0, std::nullopt},
      {"punctuation only on both sides", "。，！？、“”", "...!? -", 0, 0, std::nullopt},
      {"punctuation and spaces do not count", "北京今天的天气怎么样，需要带伞吗。", "北京 今天的天气怎么样 需要带伞吗",
       0, 15, 0.0},
      {"ideographic space and tabs are white space", "北京\u3000天气", "北京\t天气\n", 0, 4, 0.0},
      {"one substitution", "北京今天的天气怎么样，需要带伞吗。", "北京今天的天汽怎么样，需要带伞吗。", 1, 15, 1.0 / 15},
      {"one insertion and one deletion", "需要带伞吗", "要带雨伞吗", 2, 5, 0.4},
      {"transcript longer than the sentence", "伞", "雨伞雨伞", 3, 1, 3.0},
      {"full-width letters and digits are the half-width ones", "ＡＢＣ１２３", "ABC123", 0, 6, 0.0},
      {"half-width katakana are the full-width ones", "ｶﾀｶﾅ", "カタカナ", 0, 4, 0.0},
      {"combining sequence is the precomposed letter", "caf\u00e9", "cafe\u0301", 0, 4, 0.0},
      {"a letter without its accent is one substitution", "caf\u00e9", "cafe", 1, 4, 0.25},
      {"compatibility ligature becomes two letters", "\ufb01ne", "fine", 0, 4, 0.0},
      {"case is not folded", "Abc", "abc", 1, 3, 1.0 / 3},
      {"invalid UTF-8 is one U+FFFD a byte", "a\xff\xfe", "a\xef\xbf\xbd\xef\xbf\xbd", 0, 3, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = characterErrorRate(c.reference, c.hypothesis);
    // Has to be fatal, as the lines below dereference got; a failure also skips the remaining
    // cases.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->distance, c.distance);
    EXPECT_EQ(got->referenceLength, c.referenceLength);
    // No rate and a rate of 0.0 are different results, so presence is compared before the value is
    // read.
    ASSERT_EQ(got->rate.has_value(), c.rate.has_value());
    if (c.rate) {
      EXPECT_DOUBLE_EQ(*got->rate, *c.rate);
    }
  }
}

TEST(CharacterErrorRate, EditDistanceIsSymmetricAndCountsSingleEdits) {
  struct Case {
    std::u32string a, b;
    std::size_t want;
  };
  const Case cases[] = {
      {U"", U"", 0},         {U"abc", U"", 3},      {U"kitten", U"sitting", 3},
      {U"abc", U"acb", 2},  // a swap is two edits
      {U"flaw", U"lawn", 2}, {U"北京", U"南京", 1},
  };
  // Both orders are tried because editDistance swaps its arguments when the first is shorter;
  // "abc" with "" takes the swap in one call only.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(editDistance(c.a, c.b), c.want);
    EXPECT_EQ(editDistance(c.b, c.a), c.want);
  }
}

// The limits act at two points: 65,537 commas exceed the byte limit, while 8,192 commas pass it
// and leave no units to count.
TEST(CharacterErrorRate, TextsOverTheLimitsAreNotScored) {
  // Exactly 4096 units are still scored: keeping one "a" and deleting the others costs 4095. One
  // more letter on either side gives no score.
  const std::string atLimit(kCERMaxCodePoints, 'a');
  auto atLimitScored = characterErrorRate(atLimit, "a");
  ASSERT_TRUE(atLimitScored);
  EXPECT_EQ(atLimitScored->distance, kCERMaxCodePoints - 1);
  EXPECT_FALSE(characterErrorRate("a", atLimit + "a"));
  EXPECT_FALSE(characterErrorRate(atLimit + "a", "a"));
  // Many bytes of punctuation are refused before normalisation.
  EXPECT_FALSE(characterErrorRate("a", std::string(kCERMaxBytes + 1, ',')));
  // Punctuation does not count towards the code-point limit.
  EXPECT_TRUE(characterErrorRate("a", std::string(kCERMaxCodePoints * 2, ',')));
}

}  // namespace
}  // namespace quellet
