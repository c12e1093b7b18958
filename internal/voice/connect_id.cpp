/*
 * Makes an id from 16 bytes, writing each as two hex digits, high half first, so 0x0a gives "0a";
 * a failing source returns before any digit is written.
 */
#include "internal/voice/connect_id.h"

#include <array>

#include <openssl/rand.h>

namespace voice {

base::Result<std::string> newConnectID(const RandomSource& random) {
  std::array<unsigned char, 16> raw{};
  const bool ok = random ? random(raw) : RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1;
  if (!ok) return base::fail("生成连接 id 失败: RAND_bytes");
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * raw.size());
  for (unsigned char b : raw) {
    id.push_back(kHexDigits[b >> 4]);
    id.push_back(kHexDigits[b & 0x0F]);
  }
  return id;
}

}  // namespace voice
