// Byte-string literals for the frame tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/voice/frame.h"

namespace voice::testutil {

// "11 22 00 00" -> bytes; text in single quotes is taken literally: "'hi'".
inline Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
    } else if (s[i] == '\'') {
      const auto end = s.find('\'', i + 1);
      out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 s.begin() + static_cast<std::ptrdiff_t>(end));
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace voice::testutil
