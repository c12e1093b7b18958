/*
 * Turns arbitrary bytes into text fit for a log line, a terminal or a JSON string. quote,
 * escapeControls and appendJSONString walk their input by index and rely on decodeCodePoint, the
 * strict UTF-8 decoder, to tell a whole character from a broken byte. A valid character moves the
 * index by its width, a broken one by a single byte or, in Minimal JSON, by its maximal subpart.
 * cutText does not decode: it only looks for the boundary between sequences. The functions share
 * nothing but constants.
 */
#include "base/quote.h"

#include <algorithm>

#include <utf8proc.h>

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// "\u00XX" for a byte below 0x80.
void appendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 0xF]);
}

// The escape of an ASCII byte in a JSON string, or nullptr when it stays raw
// (controls without a short form are left to the caller).
const char* shortJSONEscape(unsigned char c, JSONEscape mode) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return mode == JSONEscape::Minimal ? "\\b" : nullptr;
    case '\f': return mode == JSONEscape::Minimal ? "\\f" : nullptr;
    default: return nullptr;
  }
}

// Appends the non-ASCII character at the start of `s`; returns the bytes it
// took.
size_t appendJSONNonASCII(std::string& out, std::string_view s, JSONEscape mode) {
  size_t width = 1, subpart = 1;
  const int r = decodeCodePoint(s, width, &subpart);
  if (r < 0) {
    if (mode == JSONEscape::HTMLSafe) {
      out += "\\ufffd";
      return 1;
    }
    out += kReplacement;
    return subpart;
  }
  if (mode == JSONEscape::HTMLSafe && (r == 0x2028 || r == 0x2029)) {
    out += r == 0x2028 ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.substr(0, width));
  }
  return width;
}

}  // namespace

int decodeCodePoint(std::string_view s, size_t& width, size_t* subpart) {
  // Through unsigned char, because where char is signed a byte from 0x80 up would turn negative
  // and miss every range below.
  const auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(s[i])); };
  width = 1;
  if (subpart) *subpart = 1;
  const unsigned c0 = b(0);
  if (c0 < 0x80) return static_cast<int>(c0);
  size_t need = 0;  // continuation bytes
  unsigned cp = 0;
  unsigned lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // no overlong forms
    if (c0 == 0xF4) hi = 0x8F;  // at most U+10FFFF
  } else {
    return -1;
  }
  for (size_t k = 1; k <= need; ++k) {
    // The size is tested first, since b(k) reads s[k]; a sequence cut short ends here too.
    if (k >= s.size() || b(k) < lo || b(k) > hi) return -1;
    // Each continuation byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 is 0xE9.
    cp = (cp << 6) | (b(k) & 0x3F);
    // Only the first continuation byte has a narrowed range; the later ones may be anything from
    // 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    // Counts the bytes accepted so far: F0 9F 98 at the end of the text fails at k = 3 and leaves
    // 3.
    if (subpart) *subpart = k + 1;
  }
  width = need + 1;
  return static_cast<int>(cp);
}

void appendJSONString(std::string& out, std::string_view s, JSONEscape mode) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // At least one byte is taken each time, so the loop ends on broken input as well.
      i += appendJSONNonASCII(out, s.substr(i), mode);
      continue;
    }
    if (const char* esc = shortJSONEscape(c, mode)) {
      out += esc;
    } else if (c < 0x20 || (mode == JSONEscape::HTMLSafe && (c == '<' || c == '>' || c == '&'))) {
      appendU00(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

bool isPrint(int r) {
  if (r < 0 || r > 0x10FFFF) return false;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    // Controls, format characters, separators, private-use and unassigned code points end here.
    // The ASCII space is a separator too, but was accepted above.
    default: return false;
  }
}

bool isSpace(int r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    int r = decodeCodePoint(s.substr(i), width);
    if (r < 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
      // One byte only, so what follows a broken lead is decoded afresh: a truncated E4 B8 becomes
      // \xe4\xb8.
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHexDigits[(r >> 4) & 0xF]);
            out.push_back(kHexDigits[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(r >> shift) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string cutText(std::string_view s, size_t maxBytes, size_t totalBytes) {
  // The default of 0 falls back to the length of `s`.
  const size_t total = std::max(totalBytes, s.size());
  if (total <= maxBytes) return std::string(s);
  size_t keep = std::min(maxBytes, s.size());
  // Back off over continuation bytes so that no sequence is split.
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  // For "ab行行" and a limit of 4, bytes 4 and 3 are continuation bytes, so keep drops to 2 and the
  // mark reports 8 bytes.
  std::string out(s.substr(0, keep));
  out += "…[截断，共 ";
  out += std::to_string(total);
  out += " 字节]";
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {  // the common case: printable ASCII
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t width = 1;
    const int r = decodeCodePoint(s.substr(i), width);
    if (r < 0x20 || r == 0x7F) {  // also -1, invalid UTF-8
      switch (r) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other C0 controls, DEL, and each byte of invalid UTF-8
          out += "\\x";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
      }
      // Right for both kinds: the controls handled here are one byte long, and invalid input is
      // escaped byte by byte.
      i += 1;
      continue;
    }
    if (r >= 0x80 && r <= 0x9F) {  // C1 controls
      out += "\\u00";
      out.push_back(kHexDigits[r >> 4]);
      out.push_back(kHexDigits[r & 0xF]);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace base
