#include "internal/voice/frame.h"

namespace voice {

namespace {

ByteView asBytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace

// g++ 12 at -O2 and above warns, wrongly, that the second insert below
// writes past the reserved buffer (a known -Wstringop-overflow false positive
// with vector::insert after reserve); the buffer is exactly 8 + n bytes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
Bytes encodeFrame(std::uint8_t msgType, std::uint8_t flags, std::uint8_t serialization, ByteView payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t head[8] = {
      0x11,
      static_cast<std::uint8_t>((msgType & 0x0F) << 4 | (flags & 0x0F)),
      static_cast<std::uint8_t>((serialization & 0x0F) << 4 | compNone),
      0x00,
      static_cast<std::uint8_t>(n >> 24),
      static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8),
      static_cast<std::uint8_t>(n),
  };
  // Reserve, then append: the buffer is allocated once at 8 + n bytes and the
  // payload is written once (no zero fill before the copy).
  Bytes out;
  out.reserve(sizeof head + payload.size());
  out.insert(out.end(), head, head + sizeof head);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Bytes jsonFrame(std::uint8_t msgType, std::uint8_t flags, ByteView payload) {
  return encodeFrame(msgType, flags, serialJSON, payload);
}

Bytes jsonFrame(std::uint8_t msgType, std::uint8_t flags, std::string_view payload) {
  return encodeFrame(msgType, flags, serialJSON, asBytes(payload));
}

Bytes audioFrame(ByteView pcm, bool last) {
  return encodeFrame(msgAudioReq, last ? flagLast : flagNone, serialRaw, pcm);
}

ServerFrame parseServerFrame(ByteView data) {
  ServerFrame f;
  if (data.size() < 4) return f;
  f.msgType = static_cast<std::uint8_t>(data[1] >> 4);
  f.ok = true;
  if (data.size() >= 12) f.payload.assign(data.begin() + 12, data.end());
  return f;
}

}  // namespace voice
