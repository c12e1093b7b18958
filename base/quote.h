// Quoting of texts for the operator's eyes (the tools' %q): the text between
// double quotes; \" and \\; \a \b \f \n \r \t \v for those controls; \xHH
// for other control bytes, DEL and every byte of invalid UTF-8; \uHHHH or
// \UHHHHHHHH for other non-printable code points (format characters,
// separators and non-ASCII spaces such as U+3000, private-use and unassigned
// code points); printable characters, Chinese included, as they are.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string quote(std::string_view s);

// `s` made safe for one line on a terminal, without quotes: \n, \r and \t
// for those controls, \xHH for the other C0 controls, DEL and each byte of
// invalid UTF-8, \u0080 to \u009f for the C1 controls. Everything else,
// Chinese included, stays as it is. What the tools print on their fatal and
// log lines goes through it, so text from a peer cannot add lines, move the
// cursor or retitle the terminal.
std::string escapeControls(std::string_view s);

// `s` when it is at most `maxBytes` long; otherwise its first bytes, cut
// back to a whole UTF-8 sequence, followed by the mark
// "…[截断，共 N 字节]" (N: the length of `s`, or `totalBytes` when `s` is
// already a prefix of a longer text of that length), so that a peer's text of
// any size becomes a line of a few KiB that says it was cut.
std::string cutText(std::string_view s, size_t maxBytes, size_t totalBytes = 0);

// Decodes one UTF-8 sequence at the start of `s`, strictly (no surrogates,
// no overlong forms, at most U+10FFFF). Returns the code point and sets
// `width`; an invalid or truncated sequence gives -1 with width 1.
// With `subpart`, an invalid sequence also sets it to the length of its
// maximal subpart: the lead byte and the continuation bytes that fit it
// (1 for a stray byte); a valid one sets it to `width`. `s` must not be empty.
int decodeCodePoint(std::string_view s, size_t& width, size_t* subpart = nullptr);

// How appendJSONString escapes a text.
enum class JSONEscape {
  // For the records that the gateway stores and reads back (the setting
  // voice_config): \" \\ \n \r \t; <, > and & as \u003c \u003e \u0026; the
  // other controls as \u00XX; U+2028 and U+2029 as \u2028 \u2029; each byte
  // of invalid UTF-8 as \ufffd.
  HTMLSafe,
  // Only what JSON needs: \" \\ \b \f \n \r \t, the other controls as
  // \u00XX, everything else raw; invalid UTF-8 becomes a raw U+FFFD, one for
  // each maximal subpart (see decodeCodePoint).
  Minimal,
};

// Appends `s` to `out` as one JSON string, quotes included.
void appendJSONString(std::string& out, std::string_view s, JSONEscape mode);

// Whether a code point prints as itself: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrint(int codePoint);

// Unicode's White_Space property: \t \n \v \f \r, U+0085, and the space,
// line and paragraph separators (U+0020, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(int codePoint);

}  // namespace base
