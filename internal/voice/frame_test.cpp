/*
 * Compares the frame builders and the server-frame parser with byte strings written out by hand.
 * The two table tests run one row per case, covering whole built frames in the first and the type,
 * payload and ok fields of parsed ones in the second. The last two tests cover what a table
 * cannot: that a parsed payload owns its bytes, and that the result follows the length rules at
 * every truncation of one message.
 */
#include "internal/voice/frame.h"

#include <gtest/gtest.h>

#include "internal/voice/bytes_testutil.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voice {
namespace {

using testutil::hex;
using testutil::text;

TEST(RecognitionFrame, BuildersAreByteExact) {
  // 300 is 0x012C, so the size field must read 00 00 01 2C; a size under 256 would not show
  // swapped or dropped bytes.
  Bytes big(300, 0xAB);
  Bytes bigWant = hex("11 20 00 00 00 00 01 2C");
  bigWant.insert(bigWant.end(), big.begin(), big.end());

  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // In the low-nibble row, type 0xF2 and flags 0xF1 give 2<<4|1 = 0x21, and serialization 0xF1
  // gives 1<<4|0 = 0x10.
  const Case cases[] = {
      {"last packet, empty", audioFrame({}, true), hex("11 22 00 00 00 00 00 00")},
      {"audio packet", audioFrame(hex("01 02 03"), false), hex("11 20 00 00 00 00 00 03 01 02 03")},
      {"last packet carries its pcm", audioFrame(hex("7F"), true), hex("11 22 00 00 00 00 00 01 7F")},
      {"audio, multi-byte size", audioFrame(big, false), bigWant},
      {"json request", jsonFrame(msgFullClientReq, flagNone, std::string_view("{\"a\":1}")),
       hex("11 10 10 00 00 00 00 07 '{\"a\":1}'")},
      {"json request from bytes", jsonFrame(msgFullClientReq, flagNone, text("{}")),
       hex("11 10 10 00 00 00 00 02 '{}'")},
      {"encode keeps type, flags and serialization apart", encodeFrame(msgServerResp, 0x3, serialJSON, hex("EE")),
       hex("11 93 10 00 00 00 00 01 EE")},
      {"encode uses only the low nibbles", encodeFrame(0xF2, 0xF1, 0xF1, {}), hex("11 21 10 00 00 00 00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecognitionFrame, ParseServerFrame) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint8_t msgType;
    Bytes payload;
    bool ok;
  };
  // The short rows sit on both sides of the two limits: 3 and 4 bytes for ok, 11 and 12 for the
  // payload.
  const Case cases[] = {
      {"empty", {}, 0, {}, false},
      {"3 bytes", hex("11 90 10"), 0, {}, false},
      {"header only", hex("11 90 10 00"), msgServerResp, {}, true},
      {"11 bytes", hex("11 90 10 00 00 00 00 01 00 00 00"), msgServerResp, {}, true},
      {"12 bytes", hex("11 90 10 00 00 00 00 01 00 00 00 05"), msgServerResp, {}, true},
      {"payload from offset 12", hex("11 90 10 00 00 00 00 01 00 00 00 02 'hi'"), msgServerResp, text("hi"), true},
      {"size field ignored", hex("11 90 10 00 00 00 00 01 00 00 00 01 'hello'"), msgServerResp, text("hello"), true},
      {"header size nibble ignored", hex("12 90 10 00 AA AA AA AA 00 00 00 02 'hi'"), msgServerResp, text("hi"), true},
      {"error response text", hex("11 F0 10 00 00 00 00 2D 00 00 00 03 'bad'"), msgServerError, text("bad"), true},
      {"unknown type passes through", hex("11 50 00 00"), 0x5, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerFrame f = parseServerFrame(c.in);
    EXPECT_EQ(f.msgType, c.msgType);
    EXPECT_EQ(f.payload, c.payload);
    EXPECT_EQ(f.ok, c.ok);
  }
}

TEST(RecognitionFrame, PayloadOutlivesTheMessage) {
  auto msg = std::make_unique<Bytes>(hex("11 90 10 00 00 00 00 01 00 00 00 04 'text'"));
  const ServerFrame f = parseServerFrame(*msg);
  // Overwriting before freeing makes a payload that still pointed into the message differ from the
  // expected text.
  std::fill(msg->begin(), msg->end(), 0);
  msg.reset();
  EXPECT_EQ(f.payload, text("text"));
}

TEST(RecognitionFrame, EveryPrefixIsSafe) {
  // Run under ASan: no prefix may be read past its end.
  const Bytes full = hex("11 90 10 00 00 00 00 01 00 00 00 04 'text'");
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // Each prefix is copied into its own allocation, so a read past n leaves the buffer; a view
    // into full would still find valid bytes there.
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const ServerFrame f = parseServerFrame(prefix);
    EXPECT_EQ(f.ok, n >= 4);
    // The n > 12 test keeps the unsigned subtraction from wrapping; n = 14 expects 2 bytes.
    EXPECT_EQ(f.payload.size(), n > 12 ? n - 12 : 0);
  }
}

}  // namespace
}  // namespace voice
