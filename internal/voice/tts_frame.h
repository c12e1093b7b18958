// Binary frames of the bidirectional synthesis protocol, and the gzip helpers
// its JSON payloads need.
//
// The synthesis session sends event frames whose JSON payloads are always
// gzip-compressed, and receives event frames carrying audio, session events
// and error reports. This module builds the former and parses the latter.
// Everything here is a pure function on byte strings: no state, no I/O, no
// locking; any function may be called from any thread, and no input (however
// short or hostile) makes one read out of bounds or allocate more than the
// data can inflate to.
//
// The 4-byte common header is the one described in frame.h; all integers are
// big-endian. Both client builders start with 11 14 11 00
// (ttsHeader(ttsClientFull, ttsFlagWithEvent, ttsSerialJSON, ttsCompGzip)).
//
// Connection-level event frame (connEventFrame), 12 + m bytes:
//
//   offset 0    4   header 11 14 11 00
//   offset 4    4   event number, signed
//   offset 8    4   payload size m (of the gzip bytes), unsigned
//   offset 12   m   gzip of the JSON payload
//
// Session-level event frame (sessionEventFrame), 16 + L + m bytes:
//
//   offset 0        4   header 11 14 11 00
//   offset 4        4   event number, signed
//   offset 8        4   session id length L, unsigned
//   offset 12       L   session id bytes, no terminator
//   offset 12 + L   4   payload size m (of the gzip bytes), unsigned
//   offset 16 + L   m   gzip of the JSON payload
//
// Server frame (parseTTSFrame), after a header of (byte 0 & 0x0F) * 4 bytes:
//
//   error frame (type 15):  code u32, message size u32, message
//   any other frame:        [sequence, 4 bytes, when flag 2; skipped]
//                           [event i32, when flag 4]
//                           identifier: length i32 and that many bytes
//                           payload size u32, payload
//
// The identifier (session or connection id) is assumed present in every
// non-error frame and is never kept. A size field of 0, or one that runs past
// the message, means "the rest of the message".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "internal/voice/frame.h"

namespace voice {

// Most bytes a gzip payload may inflate to (as much as the longest message
// the transport takes, kMaxMessageBytes).
inline constexpr std::size_t kMaxInflatedBytes = std::size_t{16} * 1024 * 1024;

// Message types (high nibble of byte 1).
inline constexpr std::uint8_t ttsClientFull = 0x1;   // full client request, JSON
inline constexpr std::uint8_t ttsClientAudio = 0x2;  // audio-only request (never sent)
inline constexpr std::uint8_t ttsServerFull = 0x9;   // full server response
inline constexpr std::uint8_t ttsServerAck = 0xB;    // audio-only server response
inline constexpr std::uint8_t ttsServerErr = 0xF;    // error response

// Flags (low nibble of byte 1).
inline constexpr std::uint8_t ttsFlagNone = 0x0;
inline constexpr std::uint8_t ttsFlagNegSeq = 0x2;     // 4-byte sequence follows (skipped)
inline constexpr std::uint8_t ttsFlagWithEvent = 0x4;  // 4-byte event number follows

// Serialization (high nibble of byte 2) and compression (low nibble).
inline constexpr std::uint8_t ttsSerialNone = 0x0;
inline constexpr std::uint8_t ttsSerialJSON = 0x1;
inline constexpr std::uint8_t ttsCompNone = 0x0;
inline constexpr std::uint8_t ttsCompGzip = 0x1;  // RFC 1952

// Event numbers.
inline constexpr std::int32_t evStartConnection = 1;      // client: first frame, payload "{}"
inline constexpr std::int32_t evFinishConnection = 2;     // client: declared, never sent
inline constexpr std::int32_t evConnectionStarted = 50;   // service: answer to 1
inline constexpr std::int32_t evConnectionFailed = 51;    // service
inline constexpr std::int32_t evConnectionFinished = 52;  // service: ends the reader
inline constexpr std::int32_t evStartSession = 100;       // client: session parameters
inline constexpr std::int32_t evFinishSession = 102;      // client: no more text, "{}"
inline constexpr std::int32_t evSessionStarted = 150;     // service: answer to 100
inline constexpr std::int32_t evSessionFinished = 152;    // service: normal end
inline constexpr std::int32_t evSessionFailed = 153;      // service: payload is the reason
inline constexpr std::int32_t evTaskRequest = 200;        // client: text to synthesise
inline constexpr std::int32_t evTTSSentenceStart = 350;   // service: no audio
inline constexpr std::int32_t evTTSSentenceEnd = 351;     // service: no audio
inline constexpr std::int32_t evTTSResponse = 352;        // service: one audio chunk

// A received synthesis frame taken apart.
struct ttsResponse {
  std::uint8_t MsgType = 0;  // message type from the header
  std::int32_t Event = 0;    // event number; 0 when the frame carries none
  Bytes Payload;             // owned; inflated when gzip and inflating succeeds
  std::uint32_t Code = 0;    // error code of an error frame; 0 otherwise
  bool IsAudio = false;      // the payload is synthesised audio
};

// The 4-byte header: 0x11; msgType<<4 | flags; serial<<4 | comp; 0x00.
// Only the low nibble of each argument is used.
std::array<std::uint8_t, 4> ttsHeader(std::uint8_t msgType, std::uint8_t flags, std::uint8_t serial, std::uint8_t comp);

// The connection-level event frame with the JSON payload gzipped.
Bytes connEventFrame(std::int32_t event, std::string_view jsonPayload);
Bytes connEventFrame(std::int32_t event, ByteView jsonPayload);

// The session-level event frame with the JSON payload gzipped.
Bytes sessionEventFrame(std::int32_t event, std::string_view sessionID, std::string_view jsonPayload);
Bytes sessionEventFrame(std::int32_t event, std::string_view sessionID, ByteView jsonPayload);

// Parses a synthesis server message. Errors (plain, nothing wrapped):
//   "帧过短 N"     fewer than 4 bytes (N the length)
//   "头长越界"     header size exceeds the message
//   "错误帧过短"   error frame with fewer than 8 bytes after its header
//   "事件号越界"   event flag set but fewer than 4 bytes left for it
//   gunzip's error for a gzip payload that inflates past kMaxInflatedBytes
//                  ("gzip 解压失败（上限 16777216 字节）: 解压后超出上限")
// Any other gzip payload that does not inflate is kept raw without an error.
base::Result<ttsResponse> parseTTSFrame(ByteView data);

// The payload range [off, off + sz) of data as an owned copy; when sz is 0 or
// the range runs past the end, every byte from off to the end. An off past
// the end yields nothing.
Bytes clampTail(ByteView data, std::size_t off, std::uint32_t sz);

// A gzip member of b at the default compression level (compressor errors are
// ignored: they cannot occur with valid parameters and enough memory).
Bytes gzipBytes(ByteView b);
Bytes gzipBytes(std::string_view b);

// Inflates the gzip stream in b to its end (concatenated members are joined).
// An empty input, a bad header, a corrupt or truncated stream, a bad checksum
// or trailing bytes that are not another gzip member give an error, and so
// does output past `max` bytes (an error that `is` errInflatedTooLarge()).
// Output grows only as the data inflates, never past max + 1 bytes.
base::Result<Bytes> gunzip(ByteView b, std::size_t max = kMaxInflatedBytes);

// The cause of gunzip's error for output past its limit (a sentinel).
const base::Error& errInflatedTooLarge();

}  // namespace voice
