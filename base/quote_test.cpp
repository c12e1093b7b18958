#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Printable characters as they are, the short escapes, \x for controls and
// broken UTF-8, \u and \U for the other code points that do not print.
TEST(Quote, KeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc xyz", R"("abc xyz")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"北京今天的天气怎么样，需要带伞吗。", "\"北京今天的天气怎么样，需要带伞吗。\""},
      {"zh_female_vv_uranus_bigtts", R"("zh_female_vv_uranus_bigtts")"},
      {"a\u3000b", R"("a\u3000b")"},                  // ideographic space
      {"\u00a0", R"("\u00a0")"},                      // no-break space
      {"\u200b\ufeff", R"("\u200b\ufeff")"},          // format characters
      {"\u2028", R"("\u2028")"},                      // line separator
      {"\u0085", R"("\u0085")"},                      // C1 control
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"\U0001F389", "\"\U0001F389\""},               // emoji
      {"\U000E0001", R"("\U000e0001")"},              // language tag (format)
      {"\U0010FFFF", R"("\U0010ffff")"},              // noncharacter
      {"\xff", R"("\xff")"},                          // invalid byte
      {"\xe4\xb8", R"("\xe4\xb8")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"é", "\"é\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(EscapeControls, ControlsAndBrokenUTF8EscapedPrintableKept) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"quota exceeded", "quota exceeded"},
      {"北京 天气，需要带伞吗。 \"q\" \\ ok", "北京 天气，需要带伞吗。 \"q\" \\ ok"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B 31m \xC2\x9F", "c1 \\u0085 \\u009b 31m \\u009f"},
      {"\xC2\xA0nbsp\xE3\x80\x80", "\xC2\xA0nbsp\xE3\x80\x80"},  // spaces are printed
      {"bad \xFF \xC3\x28 \xE5\x8C", "bad \\xff \\xc3( \\xe5\\x8c"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
      {"😀", "😀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(escapeControls(c.in), c.want);
  }
}

TEST(DecodeCodePoint, ValueWidthAndMaximalSubpart) {
  struct Case {
    std::string in;
    int codePoint;
    size_t width, subpart;
  };
  const Case cases[] = {
      {"a", 'a', 1, 1},
      {"\xC3\xA9", 0xE9, 2, 2},
      {"\xE8\xAF\xAD", 0x8BED, 3, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, 4},
      {"\xFF", -1, 1, 1},
      {"\x80", -1, 1, 1},
      {"\xC0\xAF", -1, 1, 1},          // overlong lead
      {"\xC3(", -1, 1, 1},             // no continuation
      {"\xE2\x80", -1, 1, 2},          // cut short
      {"\xE2\x80(", -1, 1, 2},         // broken after two bytes
      {"\xE0\x80\x80", -1, 1, 1},      // overlong
      {"\xED\xA0\x80", -1, 1, 1},      // surrogate
      {"\xF0\x9F\x98", -1, 1, 3},      // cut short
      {"\xF4\x90\x80\x80", -1, 1, 1},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    size_t width = 0, subpart = 0;
    EXPECT_EQ(decodeCodePoint(c.in, width, &subpart), c.codePoint);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(subpart, c.subpart);
    size_t alone = 0;
    EXPECT_EQ(decodeCodePoint(c.in, alone), c.codePoint);
    EXPECT_EQ(alone, c.width);
  }
}

// The same input under both modes: where they differ is the point.
TEST(AppendJSONString, HTMLSafeAndMinimal) {
  struct Case {
    std::string in, htmlSafe, minimal;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")", R"("a<b>&c")"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\n\r\t\b\f\x01\x7f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\x7f\"", "\"\\n\\r\\t\\b\\f\\u0001\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"语😀", "\"语😀\"", "\"语😀\""},
      {"\xFF\xE2\x80(", R"("\ufffd\ufffd\ufffd(")", "\"\xEF\xBF\xBD\xEF\xBF\xBD(\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    std::string html = "x", minimal = "x";  // appended, not replaced
    appendJSONString(html, c.in, JSONEscape::HTMLSafe);
    appendJSONString(minimal, c.in, JSONEscape::Minimal);
    EXPECT_EQ(html, "x" + c.htmlSafe);
    EXPECT_EQ(minimal, "x" + c.minimal);
  }
}

TEST(CutText, KeepsShortTextsAndCutsLongOnesOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd…[截断，共 5 字节]"},
      {"ab行行", 4, "ab…[截断，共 8 字节]"},  // 行 is 3 bytes: not split
      {"行行", 3, "行…[截断，共 6 字节]"},
      {"\xff\xfe\xfd", 1, "\xff…[截断，共 3 字节]"},  // invalid UTF-8 is cut as bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cutText(c.in, c.max), c.want);
  }
  const std::string huge(100 << 20, 'x');
  EXPECT_EQ(cutText(huge, 4096).size(), 4096 + std::string("…[截断，共 104857600 字节]").size());
}

}  // namespace
}  // namespace base
