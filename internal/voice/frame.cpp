#include "internal/voice/frame.h"

#include <cstring>

namespace voice {

namespace {

ByteView asBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

Bytes encodeFrame(std::uint8_t msgType, std::uint8_t flags, std::uint8_t serialization,
                  ByteView payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out(8 + payload.size());
  out[0] = 0x11;
  out[1] = static_cast<std::uint8_t>((msgType & 0x0F) << 4 | (flags & 0x0F));
  out[2] = static_cast<std::uint8_t>((serialization & 0x0F) << 4 | compNone);
  out[3] = 0x00;
  out[4] = static_cast<std::uint8_t>(n >> 24);
  out[5] = static_cast<std::uint8_t>(n >> 16);
  out[6] = static_cast<std::uint8_t>(n >> 8);
  out[7] = static_cast<std::uint8_t>(n);
  if (!payload.empty()) std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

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
