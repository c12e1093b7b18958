/*
 * Turns bytes into unpadded URL-safe base64 and back, three bytes to four characters at a time,
 * with a shorter last group for one or two leftover bytes. Both directions rest on one alphabet,
 * from which the decode table is built at compile time.
 */
#include "secrets/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace secrets {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real values stop at 63, so 0xff cannot be mistaken for one; 0 could, being the value of 'A'.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr std::array<std::uint8_t, 256> kDecodeMap = makeDecodeMap();

base::Error corrupt(std::size_t offset) {
  return base::Error(fmt::format("illegal base64 data at input byte {}", offset));
}

}  // namespace

std::string base64RawURLEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 4 bytes need 18 / 3 = 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
  }
  return out;
}

base::Result<std::string> base64RawURLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::size_t si = 0;
  for (;;) {
    // One group of up to four characters; line breaks are skipped and do not
    // count towards the group.
    std::uint32_t group[4] = {0, 0, 0, 0};
    std::size_t j = 0;
    while (j < 4) {
      if (si == text.size()) break;
      const unsigned char in = static_cast<unsigned char>(text[si++]);
      if (in == '\n' || in == '\r') continue;
      const std::uint8_t v = kDecodeMap[in];
      if (v == kInvalid) return base::fail(corrupt(si - 1));
      group[j++] = v;
    }
    if (j == 0) return out;
    // Six bits cannot fill a byte. The offset is that of the last byte read, even a skipped line
    // break.
    if (j == 1) return base::fail(corrupt(si - 1));
    // Absent characters count as zero bits, and the writes below depend on j, so "QR" yields just
    // "A".
    const std::uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    out += static_cast<char>(v >> 16 & 0xff);
    if (j >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (j == 4) out += static_cast<char>(v & 0xff);
    if (j < 4) return out;
  }
}

}  // namespace secrets
