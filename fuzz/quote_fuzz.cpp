// base::quote on arbitrary bytes. Its output must be valid UTF-8 between
// double quotes, hold no raw control byte, use the escapes the operator's
// tools expect (the shortest of \a..\v, \xHH, \uHHHH, \UHHHHHHHH), and
// un-quote under the usual rules for double-quoted literals to the input.
#include <optional>
#include <string>

#include "base/quote.h"
#include "fuzz/fuzz_check.h"

namespace {

// Well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

void appendUTF8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a double-quoted literal: \a \b \f \n \r \t \v \\ \" \xHH \ooo
// \uHHHH \UHHHHHHHH (valid code points only); a raw newline or double quote
// inside is an error. Sets `canonical` to false when an escape is one the
// quoter must not produce (octal, or a longer form than needed).
std::optional<std::string> unquote(std::string_view q, bool& canonical) {
  canonical = true;
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  std::size_t i = 0;
  auto hexRun = [&](std::size_t digits) -> std::optional<std::uint32_t> {
    if (q.size() - i < digits) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int h = hexValue(q[i + k]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    i += digits;
    return v;
  };
  while (i < q.size()) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\':
      case '"': out.push_back(e); break;
      case 'x': {
        const auto v = hexRun(2);
        if (!v) return std::nullopt;
        const bool named =
            *v == '\a' || *v == '\b' || *v == '\f' || *v == '\n' || *v == '\r' || *v == '\t' || *v == '\v';
        if (*v < 0x80 && (named || (*v >= 0x20 && *v != 0x7F))) canonical = false;
        out.push_back(static_cast<char>(*v));
        break;
      }
      case 'u':
      case 'U': {
        const auto v = hexRun(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        if (*v < 0x80 || (e == 'U' && *v < 0x10000)) canonical = false;
        appendUTF8(out, *v);
        break;
      }
      default: {
        if (e < '0' || e > '7' || q.size() - i < 2) return std::nullopt;
        const int d1 = e - '0', d2 = q[i] - '0', d3 = q[i + 1] - '0';
        if (d2 < 0 || d2 > 7 || d3 < 0 || d3 > 7) return std::nullopt;
        const int v = d1 * 64 + d2 * 8 + d3;
        if (v > 255) return std::nullopt;
        canonical = false;
        out.push_back(static_cast<char>(v));
        i += 2;
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::asText({data, size});
  const std::string q = base::quote(in);

  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(validUTF8(q));
  for (const char c : q) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
  }
  bool canonical = false;
  const auto back = unquote(q, canonical);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == in);
  FUZZ_CHECK(canonical);
  // Valid UTF-8 passes through unescaped or as whole code points, never as
  // \x bytes above 0x7F.
  if (validUTF8(in)) {
    for (std::size_t i = 0; i + 3 < q.size(); ++i) {
      if (q[i] == '\\') {
        if (q[i + 1] == 'x') FUZZ_CHECK(hexValue(q[i + 2]) < 8);
        ++i;  // skip the escaped character
      }
    }
  }
  return 0;
}
