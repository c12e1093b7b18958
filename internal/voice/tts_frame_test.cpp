/*
 * Checks the frame builders, the server-frame parser and the gzip helpers against bytes written
 * out by hand. Frames from the builders are cut up with slice and be32At and their payloads
 * inflated again with gunzip; frames for the parser are put together with cat and be32. These
 * local helpers do their own big-endian arithmetic, so a byte-order mistake in the code under test
 * is not mirrored here. The tests share no state and need no order. ASSERT guards lines that would
 * be meaningless after a failure, while EXPECT lets the remaining checks run.
 */
#include "internal/voice/tts_frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/voice/bytes_testutil.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace voice {
namespace {

using testutil::hex;
using testutil::text;

// Takes a by value and appends to that copy, so calls can be nested and cat(z, z) leaves z
// unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads through at(), so an offset too near the end throws and fails the test instead of reading
// past the buffer.
std::uint32_t be32At(const Bytes& b, std::size_t off) {
  return std::uint32_t{b.at(off)} << 24 | std::uint32_t{b.at(off + 1)} << 16 | std::uint32_t{b.at(off + 2)} << 8 |
         std::uint32_t{b.at(off + 3)};
}

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Copies the half-open range [from, to) with no bounds check. Callers must ensure from <= to <=
// b.size(), which is why a size assertion comes before the slices of a built frame.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(SynthesisFrame, Header) {
  struct Case {
    std::uint8_t type, flags, serial, comp;
    Bytes want;
  };
  // The last row sets the high nibbles as well. Without masking, 0xF9 << 4 | 0xF6 would be cut to
  // F6 in byte 1, where 96 is wanted, and byte 2 would become F1 where 01 is wanted.
  const Case cases[] = {
      {ttsClientFull, ttsFlagWithEvent, ttsSerialJSON, ttsCompGzip, hex("11 14 11 00")},
      {ttsServerAck, ttsFlagNegSeq, ttsSerialNone, ttsCompNone, hex("11 B2 00 00")},
      {ttsServerErr, ttsFlagNone, ttsSerialJSON, ttsCompNone, hex("11 F0 10 00")},
      {0xF9, 0xF6, 0xF0, 0xF1, hex("11 96 01 00")},  // only low nibbles count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    const auto h = ttsHeader(c.type, c.flags, c.serial, c.comp);
    EXPECT_EQ(Bytes(h.begin(), h.end()), c.want);
  }
}

TEST(SynthesisFrame, ConnEventFrame) {
  const Bytes f = connEventFrame(evStartConnection, "{}");
  // The fixed part is 12 bytes: header, event and size, 4 each. Stopping here keeps the slices
  // below in range.
  ASSERT_GE(f.size(), 12u);
  EXPECT_EQ(slice(f, 0, 8), hex("11 14 11 00 00 00 00 01"));
  EXPECT_EQ(be32At(f, 8), f.size() - 12);
  const Bytes z = slice(f, 12, f.size());
  // The compressed bytes can differ between zlib builds, so only the gzip magic is compared
  // literally; the content is checked by inflating it.
  EXPECT_EQ(slice(z, 0, 2), hex("1F 8B"));
  auto json = gunzip(z);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json, text("{}"));

  // A negative event is written as its two's complement.
  EXPECT_EQ(slice(connEventFrame(-2, text("{}")), 4, 8), hex("FF FF FF FE"));
}

TEST(SynthesisFrame, SessionEventFrame) {
  struct Case {
    std::int32_t event;
    std::string id;
    std::string json;
  };
  // The empty id still gets its 4-byte length field, holding 0, because eventFrame looks at
  // whether an id pointer was passed and not at its length. That puts the size at offset 12 and
  // the gzip at 16, 4 bytes later than in a connection frame.
  const Case cases[] = {
      {evStartSession, "0123456789abcdef0123456789abcdef", R"({"event":100,"req_params":{}})"},
      {evTaskRequest, "0123456789abcdef0123456789abcdef", R"({"text":"你好"})"},
      {evFinishSession, "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Bytes f = sessionEventFrame(c.event, c.id, c.json);
    const std::size_t L = c.id.size();
    // 16 + L is header, event, id length and payload size at 4 bytes each, plus the id itself.
    ASSERT_GE(f.size(), 16 + L);
    EXPECT_EQ(slice(f, 0, 4), hex("11 14 11 00"));
    EXPECT_EQ(slice(f, 4, 8), be32(static_cast<std::uint32_t>(c.event)));
    EXPECT_EQ(slice(f, 8, 12), be32(static_cast<std::uint32_t>(L)));
    EXPECT_EQ(slice(f, 12, 12 + L), text(c.id));
    // The size field counts the gzip bytes, not the JSON bytes.
    EXPECT_EQ(be32At(f, 12 + L), f.size() - 16 - L);
    auto json = gunzip(slice(f, 16 + L, f.size()));
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(*json, text(c.json));
  }
  // The exact offsets for a 32-character id.
  const Bytes f = sessionEventFrame(evStartSession, std::string(32, 'a'), "{}");
  // 32 is 0x20. The id then fills offsets 12 to 43, the payload size starts at 44 and the gzip at
  // 48.
  EXPECT_EQ(slice(f, 8, 12), hex("00 00 00 20"));
  EXPECT_EQ(slice(f, 12, 44), text(std::string(32, 'a')));
}

TEST(SynthesisFrame, SessionFrameParsesBack) {
  // What the client builds has the layout the parser expects of the service.
  const std::string json = R"({"text":"hello"})";
  // With the id "sid" the event is read at offset 4 and the id length 3 at 8; the parser skips to
  // 15 for the size and takes the payload from 19. The compression nibble is 1, so the payload
  // comes back inflated.
  auto r = parseTTSFrame(sessionEventFrame(evTaskRequest, "sid", json));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MsgType, ttsClientFull);
  EXPECT_EQ(r->Event, evTaskRequest);
  EXPECT_EQ(r->Payload, text(json));
  EXPECT_FALSE(r->IsAudio);
}

TEST(SynthesisFrame, ParseErrors) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  // Each length is one step short of what the parser needs or clearly below it: nibble 15 means a
  // 60-byte header against 59 bytes, nibble 2 means 8 against 7, and an error frame needs 12 bytes
  // but has 11. Skipping the sequence has no length check of its own; in the last row it moves the
  // offset to 8 in a 6-byte message, and the event check that follows reports it.
  const Case cases[] = {
      {"empty", {}, "帧过短 0"},
      {"3 bytes", hex("11 94 00"), "帧过短 3"},
      {"header nibble 15, 59 bytes", cat(hex("1F 94 00 00"), Bytes(55, 0)), "头长越界"},
      {"header nibble 2, 7 bytes", hex("12 94 00 00 00 00 00"), "头长越界"},
      {"error frame, 7 bytes after header", hex("11 F0 00 00 00 00 00 01 00 00 00"), "错误帧过短"},
      {"error frame, header nibble 2", hex("12 F0 00 00 00 00 00 00 00 00 00 01"), "错误帧过短"},
      {"event flag, 2 bytes after header", hex("11 94 00 00 00 01"), "事件号越界"},
      {"event flag after sequence", hex("11 96 00 00 00 00 00 07 00 00 01"), "事件号越界"},
      {"event flag, sequence past the end", hex("11 B6 00 00 00 00"), "事件号越界"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseTTSFrame(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  // The header is exactly 60 bytes long: no error.
  EXPECT_TRUE(parseTTSFrame(cat(hex("1F 94 00 00"), Bytes(60, 0))));
}

TEST(SynthesisFrame, ParseRules) {
  struct Case {
    const char* name;
    Bytes in;
    std::uint8_t msgType;
    std::int32_t event;
    Bytes payload;
    std::uint32_t code;
    bool isAudio;
  };
  // An identifier length is honoured only when it is positive and fits; otherwise just its 4 bytes
  // are skipped. With length 0x1000 in a 18-byte message the parser moves from offset 8 to 12 and
  // reads the size 2 there. IsAudio is set only once a size field has been reached, so an event
  // 352 or type 11 frame that ends earlier is expected to report false.
  const Case cases[] = {
      // Error frames: code, size, message; flags, event and compression ignored.
      {"error frame, exactly header + 8", hex("11 F0 00 00 00 00 00 2A 00 00 00 05"), 15, 0, {}, 42, false},
      {"error frame", hex("11 F0 00 00 00 0B 2E 7F 00 00 00 04 'boom'"), 15, 0, text("boom"), 732799, false},
      {"error frame, size 0", hex("11 F0 00 00 00 00 00 01 00 00 00 00 'boom'"), 15, 0, text("boom"), 1, false},
      {"error frame, oversize", hex("11 F0 00 00 00 00 00 01 00 00 01 00 'boom'"), 15, 0, text("boom"), 1, false},
      {"error frame, short size", hex("11 F0 00 00 00 00 00 01 00 00 00 02 'boom'"), 15, 0, text("bo"), 1, false},
      {"error frame ignores flags and compression", hex("11 F4 01 00 00 00 00 01 00 00 00 04 'boom'"), 15, 0,
       text("boom"), 1, false},
      {"error frame, header nibble 2", hex("12 F0 00 00 EE EE EE EE 00 00 00 03 00 00 00 01 'x'"), 15, 0, text("x"), 3,
       false},
      {"error frame, maximal code", hex("11 F0 00 00 FF FF FF FF 00 00 00 00"), 15, 0, {}, 0xFFFFFFFF, false},

      // Audio classification.
      {"type 9, event 352", hex("11 94 00 00 00 00 01 60 00 00 00 02 'ab' 00 00 00 03 01 02 03"), 9, 352,
       hex("01 02 03"), 0, true},
      {"type 11, no event", hex("11 B0 00 00 00 00 00 00 00 00 00 02 01 02"), 11, 0, hex("01 02"), 0, true},
      {"type 11, event 350", hex("11 B4 00 00 00 00 01 5E 00 00 00 00 00 00 00 01 09"), 11, 350, hex("09"), 0, true},
      {"type 9, event 350", hex("11 94 00 00 00 00 01 5E 00 00 00 00 00 00 00 02 '{}'"), 9, 350, text("{}"), 0, false},
      {"type 11 ending before its size", hex("11 B0 00 00 00 00 00 00"), 11, 0, {}, 0, false},
      {"type 9, event 352, no size field", hex("11 94 00 00 00 00 01 60 00 00 00 00 00 00"), 9, 352, {}, 0, false},

      // Optional fields and offsets.
      {"ends right after the event", hex("11 94 00 00 00 00 00 96"), 9, 150, {}, 0, false},
      {"no flags, header only", hex("11 90 00 00"), 9, 0, {}, 0, false},
      {"header nibble 2 shifts the fields", hex("12 94 00 00 EE EE EE EE 00 00 00 99 00 00 00 00 00 00 00 02 'hi'"), 9,
       153, text("hi"), 0, false},
      {"sequence field skipped", hex("11 96 00 00 00 00 00 05 00 00 00 98 00 00 00 00 00 00 00 01 'x'"), 9, 152,
       text("x"), 0, false},
      {"identifier skipped", hex("11 94 00 00 00 00 00 96 00 00 00 03 'sid' 00 00 00 02 '{}'"), 9, 150, text("{}"), 0,
       false},
      {"negative identifier length", hex("11 94 00 00 00 00 00 96 FF FF FF FF 00 00 00 02 '{}'"), 9, 150, text("{}"), 0,
       false},
      {"identifier longer than the message", hex("11 94 00 00 00 00 00 96 00 00 10 00 00 00 00 02 '{}'"), 9, 150,
       text("{}"), 0, false},
      {"identifier length INT32_MAX", hex("11 94 00 00 00 00 00 96 7F FF FF FF 00 00 00 02 '{}'"), 9, 150, text("{}"),
       0, false},
      {"identifier ends the message", hex("11 94 00 00 00 00 00 96 00 00 00 02 'ab'"), 9, 150, {}, 0, false},
      // Without an identifier the first length-prefixed block is taken for one.
      {"frame without identifier", hex("11 94 00 00 00 00 01 60 00 00 00 02 'ab'"), 9, 352, {}, 0, false},
      {"payload size 0 is the rest", hex("11 94 00 00 00 00 01 60 00 00 00 00 00 00 00 00 01 02"), 9, 352, hex("01 02"),
       0, true},
      {"oversize payload is the rest", hex("11 94 00 00 00 00 01 60 00 00 00 00 FF FF FF FF 01 02"), 9, 352,
       hex("01 02"), 0, true},
      {"payload size short of the rest", hex("11 94 00 00 00 00 01 60 00 00 00 00 00 00 00 01 01 02"), 9, 352,
       hex("01"), 0, true},
      {"negative event", hex("11 94 00 00 FF FF FF FF"), 9, -1, {}, 0, false},
      {"compression 1, payload not gzip", hex("11 94 01 00 00 00 00 99 00 00 00 00 00 00 00 04 'oops'"), 9, 153,
       text("oops"), 0, false},
      {"compression 1, truncated gzip magic", hex("11 94 01 00 00 00 00 99 00 00 00 00 00 00 00 02 1F 8B"), 9, 153,
       hex("1F 8B"), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseTTSFrame(c.in);
    // Every row must parse. All five fields are then compared, including those expected to stay at
    // their defaults, so a value leaking from one frame kind into another shows up.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->MsgType, c.msgType);
    EXPECT_EQ(r->Event, c.event);
    EXPECT_EQ(r->Payload, c.payload);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->IsAudio, c.isAudio);
  }
}

// The non-error prefixes carry event 0x99 (153) and an identifier length of 0. Where the size
// field is 0 the payload is the rest of the message, so the gzip length need not be written.
TEST(SynthesisFrame, GzipPayloads) {
  const Bytes json = text(R"({"error":"quota"})");
  const Bytes z = gzipBytes(json);

  // Inflated when the frame says gzip...
  auto r = parseTTSFrame(
      cat(hex("11 94 01 00 00 00 00 99 00 00 00 00"), cat(be32(static_cast<std::uint32_t>(z.size())), z)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, json);

  // ...kept as sent when it does not say so...
  r = parseTTSFrame(cat(hex("11 94 00 00 00 00 00 99 00 00 00 00 00 00 00 00"), z));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, z);

  // ...and never inflated in an error frame.
  r = parseTTSFrame(cat(hex("11 F0 01 00 00 00 00 01 00 00 00 00"), z));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, z);

  // A gzip member followed by garbage is not a valid stream: kept raw.
  const Bytes bad = cat(z, hex("00"));
  r = parseTTSFrame(cat(hex("11 94 01 00 00 00 00 99 00 00 00 00 00 00 00 00"), bad));
  // gunzip inflates the first member completely before it fails on the extra byte. The parser must
  // drop that output and return the original bytes, not the partial result.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Payload, bad);
}

TEST(SynthesisFrame, GzipPayloadPastTheInflateLimitIsAParseError) {
  // Audio frame (event 352), session id field of length 0, gzip payload.
  auto frame = [](const Bytes& z) {
    return cat(hex("11 94 01 00 00 00 01 60 00 00 00 00"), cat(be32(static_cast<std::uint32_t>(z.size())), z));
  };
  // Zeros compress about a thousandfold, so both frames are small although they inflate to 16 MiB
  // and to one byte more. The pair pins the limit as inclusive.
  auto atLimit = parseTTSFrame(frame(gzipBytes(Bytes(kMaxInflatedBytes, 0))));
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->Payload.size(), kMaxInflatedBytes);
  auto over = parseTTSFrame(frame(gzipBytes(Bytes(kMaxInflatedBytes + 1, 0))));
  // Unlike other inflate failures, this one must not fall back to the raw payload.
  ASSERT_FALSE(over);
  // The parser passes gunzip's error on, so callers can still recognise the sentinel through is()
  // behind the wrapping text.
  EXPECT_TRUE(over.error().is(errInflatedTooLarge()));
  EXPECT_EQ(over.error().message(), "gzip 解压失败（上限 16777216 字节）: 解压后超出上限");
}

TEST(SynthesisFrame, PayloadOutlivesTheMessage) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    const Bytes body = gzip ? gzipBytes(std::string_view("audio")) : text("audio");
    // Type 11 without an event: the identifier length at offset 4 and the size at 8 are both 0, so
    // the body is everything from offset 12.
    auto msg = std::make_unique<Bytes>(
        cat(hex(gzip ? "11 B0 01 00 00 00 00 00 00 00 00 00" : "11 B0 00 00 00 00 00 00 00 00 00 00"), body));
    auto r = parseTTSFrame(*msg);
    // Overwriting before freeing matters: freed memory may still hold the old text, and a payload
    // that merely pointed into the message could then pass by luck.
    std::fill(msg->begin(), msg->end(), 0);
    msg.reset();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Payload, text("audio"));
  }
}

TEST(SynthesisFrame, EveryPrefixAndMutationIsSafe) {
  // Run under ASan: no truncation or single-byte change may make the parser
  // read past its input or crash; it returns a result or one of its errors.
  const Bytes frames[] = {
      hex("11 96 01 00 00 00 00 01 00 00 01 60 00 00 00 03 'sid' 00 00 00 00"),
      hex("11 F0 00 00 00 00 00 2A 00 00 00 04 'boom'"),
      cat(hex("11 94 01 00 00 00 01 60 00 00 00 00"),
          cat(be32(0), gzipBytes(std::string_view("payload payload payload")))),
  };
  // The limit error is absent because these inputs are far too short to inflate past 16 MiB. Other
  // gunzip failures never surface, since the parser keeps such payloads raw.
  const std::string errors[] = {"头长越界", "错误帧过短", "事件号越界"};
  auto check = [&](const Bytes& in) {
    auto r = parseTTSFrame(in);
    if (r) {
      // A payload copied raw cannot be longer than the input. An inflated one could be, hence the
      // floor of 64; the text packed above is 23 bytes.
      EXPECT_LE(r->Payload.size(), std::max<std::size_t>(in.size(), 64));
      return;
    }
    if (in.size() < 4) {
      EXPECT_EQ(r.error().message(), "帧过短 " + std::to_string(in.size()));
    } else {
      EXPECT_NE(std::find(std::begin(errors), std::end(errors), r.error().message()), std::end(errors));
    }
  };
  for (const Bytes& full : frames) {
    // n runs from the empty input up to and including the whole frame.
    for (std::size_t n = 0; n <= full.size(); ++n) check(slice(full, 0, n));
    for (std::size_t i = 0; i < full.size(); ++i) {
      // The values hit different fields in different ways: in byte 0 they give header sizes from 0
      // to 60 bytes, in byte 1 0xF2 turns the frame into an error frame, and in the top byte of a
      // length 0x7F makes it huge and 0x80 makes it negative.
      for (const std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x0F, 0xF2, 0x1F}) {
        Bytes m = full;
        m[i] = v;
        check(m);
      }
    }
  }
}

TEST(SynthesisFrame, ClampTail) {
  const Bytes d = hex("00 01 02 03 04");
  struct Case {
    std::size_t off;
    std::uint32_t sz;
    Bytes want;
  };
  // In 32 bits, 2 + 0xFFFFFFFF would wrap to 1 and look like an end inside the data; in 64 bits it
  // is 4294967297, past the end, so the rest is returned.
  const Case cases[] = {
      {0, 0, d},                         // size 0: the rest
      {1, 2, hex("01 02")},              // in range
      {1, 4, hex("01 02 03 04")},        // ends exactly at the end
      {1, 5, hex("01 02 03 04")},        // one past the end: the rest
      {2, 0xFFFFFFFF, hex("02 03 04")},  // widened, no wrap-around
      {5, 0, {}},                        // at the end
      {5, 1, {}},
      {6, 1, {}},  // past the end: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "off=" << c.off << " sz=" << c.sz);
    EXPECT_EQ(clampTail(d, c.off, c.sz), c.want);
  }
}

TEST(Gzip, RoundTrips) {
  // A fixed seed gives the same noise on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  Bytes mib(1 << 20);
  // Half noise, half runs: exercises both stored-like and well-compressed output.
  for (std::size_t i = 0; i < mib.size(); ++i) {
    mib[i] = i < mib.size() / 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i / 1000);
  }
  // gunzip starts with at most 64 KiB of output, so reaching 4 MiB takes at least six doublings of
  // its buffer.
  const Bytes zeros(4 << 20, 0);  // inflates to about a thousand times its size
  struct Case {
    const char* name;
    Bytes data;
  };
  const Case cases[] = {
      {"empty", {}},
      {"small", text("{}")},
      {"1 MiB", mib},
      {"4 MiB of zeros", zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes z = gzipBytes(c.data);
    // Holds for the empty input too, which still yields a complete member.
    ASSERT_GE(z.size(), 18u);  // 10-byte header, 8-byte trailer
    EXPECT_EQ(slice(z, 0, 3), hex("1F 8B 08"));
    auto back = gunzip(z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == c.data);
  }
  // Concatenated members are one stream.
  auto joined = gunzip(cat(gzipBytes(std::string_view("ab")), gzipBytes(std::string_view("cd"))));
  // At the end of the first member gunzip resets zlib but keeps its output position, so the second
  // member's bytes follow on.
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, text("abcd"));
}

TEST(Gzip, OutputStopsAtTheLimit) {
  const Bytes data(100000, 'z');
  const Bytes z = gzipBytes(data);
  struct Case {
    const char* name;
    Bytes in;
    std::size_t max;
    bool ok;
  };
  // The count runs on across members: two of 100000 bytes pass at 200000 and fail at 199999. With
  // limit 0 the buffer is a single byte, enough for zlib to finish an empty member.
  const Case cases[] = {
      {"exactly the limit", z, data.size(), true},
      {"one byte over", z, data.size() - 1, false},
      {"members count together", cat(z, z), 2 * data.size() - 1, false},
      {"members within it", cat(z, z), 2 * data.size(), true},
      {"limit 0, empty member", gzipBytes(Bytes{}), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gunzip(c.in, c.max);
    // When a row expected to fail succeeds, this message is evaluated on a result that holds no
    // error, hence the conditional.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(errInflatedTooLarge()));
      EXPECT_EQ(r.error().message(), fmt::format("gzip 解压失败（上限 {} 字节）: 解压后超出上限", c.max));
    }
  }
  // Other failures are not the limit's.
  EXPECT_FALSE(gunzip(slice(z, 0, z.size() / 2)).error().is(errInflatedTooLarge()));
}

TEST(Gzip, BadStreamsAreErrors) {
  const Bytes z = gzipBytes(std::string_view("the quick brown fox jumps over the lazy dog"));
  Bytes badCrc = z;
  // The last 8 bytes are the checksum and the length, 4 each, so this flips a bit in the first
  // checksum byte while the data still inflates.
  badCrc[badCrc.size() - 8] ^= 0x01;
  Bytes badData = z;
  // The gzip header takes bytes 0 to 9, so index 12 lies in the compressed data. Whether zlib
  // rejects the code or only finds a wrong checksum, the result is an error.
  badData[12] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes in;
  };
  // The truncated rows end with zlib out of input while output room is left, which gunzip reports
  // as incomplete. In the trailing rows the first member is good and the bytes after it fail as a
  // second one.
  const Case cases[] = {
      {"empty", {}},
      {"not gzip", text("{\"a\":1}")},
      {"zlib, not gzip", hex("78 9C 03 00 00 00 00 01")},
      {"header only", slice(z, 0, 10)},
      {"truncated in the data", slice(z, 0, z.size() / 2)},
      {"truncated trailer", slice(z, 0, z.size() - 1)},
      {"trailing garbage", cat(z, text("x"))},
      {"trailing partial member", cat(z, hex("1F 8B"))},
      {"bad checksum", badCrc},
      {"corrupt data", badData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gunzip(c.in);
    EXPECT_FALSE(r);
  }
  // A large stream cut short is an error, not a partial result.
  const Bytes big = gzipBytes(Bytes(1 << 20, 'a'));
  // Cutting 4 bytes removes only the length field of the trailer: the whole 1 MiB has been
  // inflated by then, and gunzip must still refuse it.
  EXPECT_FALSE(gunzip(slice(big, 0, big.size() - 4)));
}

}  // namespace
}  // namespace voice
