#include "base/quote.h"

#include <utf8proc.h>

namespace base {

int decodeRune(std::string_view s, size_t& width) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  width = 1;
  unsigned c0 = b(0);
  if (c0 < 0x80) return static_cast<int>(c0);
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return -1;
    width = 2;
    return static_cast<int>(((c0 & 0x1F) << 6) | (b(1) & 0x3F));
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (s.size() < 2) return -1;
    unsigned c1 = b(1);
    unsigned lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
    if (c1 < lo || c1 > hi || !cont(2)) return -1;
    width = 3;
    return static_cast<int>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F));
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (s.size() < 2) return -1;
    unsigned c1 = b(1);
    unsigned lo = 0x80, hi = 0xBF;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // at most U+10FFFF
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return -1;
    width = 4;
    return static_cast<int>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
  }
  return -1;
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
    default: return false;
  }
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    int r = decodeRune(s.substr(i), width);
    if (r < 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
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
            out.push_back(hex[(r >> 4) & 0xF]);
            out.push_back(hex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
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
    const int r = decodeRune(s.substr(i), width);
    if (r < 0x20 || r == 0x7F) {  // also -1, invalid UTF-8
      switch (r) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other C0 controls, DEL, and each byte of invalid UTF-8
          out += "\\x";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      i += 1;
      continue;
    }
    if (r >= 0x80 && r <= 0x9F) {  // C1 controls
      out += "\\u00";
      out.push_back(hex[r >> 4]);
      out.push_back(hex[r & 0xF]);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

}  // namespace base
