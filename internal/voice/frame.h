// Binary frames of the streaming recognition protocol.
//
// The speech service speaks a small binary framing inside WebSocket binary
// messages. This module builds the frames the recognition session sends and
// takes apart the frames it receives. Everything here is a pure function on
// byte strings: no state, no I/O, no locking; any function may be called from
// any thread, and no input (however short or hostile) makes one read out of
// bounds.
//
// Common header, 4 bytes, shared with the synthesis protocol (tts_frame.h):
//
//   byte 0   bits 7-4 protocol version (sent: 1)
//            bits 3-0 header size in 4-byte words (sent: 1)
//   byte 1   bits 7-4 message type, bits 3-0 message-type-specific flags
//   byte 2   bits 7-4 serialization, bits 3-0 compression
//   byte 3   reserved, sent as 0
//
// All multi-byte integers are big-endian.
//
// Client frame (encodeFrame), 8 + n bytes, never a sequence number:
//
//   offset 0   4   header: 11, type<<4|flags, serial<<4|0, 00
//   offset 4   4   payload size n, unsigned
//   offset 8   n   payload
//
//   full request      jsonFrame(msgFullClientReq, flagNone, json)  11 10 10 00
//   audio packet      audioFrame(pcm, false)                       11 20 00 00
//   last audio packet audioFrame({}, true)                         11 22 00 00
//                     (size 0: exactly 8 bytes)
//
// Server frame (parseServerFrame): the header, two 4-byte fields at offsets 4
// and 8 that are never read, and the payload from offset 12 to the end of the
// message (whatever the size field says). For an error response (type 15)
// the payload is the service's error text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace voice {

// Owned bytes and read-only views of bytes.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Message types (high nibble of byte 1).
inline constexpr std::uint8_t msgFullClientReq = 0x1;  // JSON request
inline constexpr std::uint8_t msgAudioReq = 0x2;       // raw audio packet
inline constexpr std::uint8_t msgServerResp = 0x9;     // full server response
inline constexpr std::uint8_t msgServerError = 0xF;    // error response

// Flags (low nibble of byte 1).
inline constexpr std::uint8_t flagNone = 0x0;
inline constexpr std::uint8_t flagLast = 0x2;  // last audio packet, no sequence

// Serialization (high nibble of byte 2).
inline constexpr std::uint8_t serialRaw = 0x0;
inline constexpr std::uint8_t serialJSON = 0x1;

// Compression (low nibble of byte 2); recognition frames are never compressed.
inline constexpr std::uint8_t compNone = 0x0;

// A client frame of exactly 8 + payload.size() bytes: header with msgType in
// the high and flags in the low nibble of byte 1, serialization in the high
// nibble of byte 2 and compression 0, then the payload size and the payload.
// Only the low nibble of each argument is used.
Bytes encodeFrame(std::uint8_t msgType, std::uint8_t flags, std::uint8_t serialization, ByteView payload);

// encodeFrame with serialJSON.
Bytes jsonFrame(std::uint8_t msgType, std::uint8_t flags, ByteView payload);
Bytes jsonFrame(std::uint8_t msgType, std::uint8_t flags, std::string_view payload);

// encodeFrame(msgAudioReq, last ? flagLast : flagNone, serialRaw, pcm).
Bytes audioFrame(ByteView pcm, bool last);

// A received recognition message taken apart.
struct ServerFrame {
  std::uint8_t msgType = 0;  // high nibble of byte 1
  Bytes payload;             // owned copy of bytes 12..end; empty under 12 bytes
  bool ok = false;           // false when the message is shorter than 4 bytes
};

// Parses a recognition server message. Under 4 bytes: not a frame (ok false,
// type 0, empty payload). Nothing but byte 1 and the bytes from offset 12 on
// is read.
ServerFrame parseServerFrame(ByteView data);

}  // namespace voice
