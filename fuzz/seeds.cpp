// Writes the seed corpora of the fuzz targets: fuzz_seeds <dir> creates
// <dir>/<target>/<seed> for every target (existing files are overwritten).
// The sealed texts are sealed under the fuzzers' fixed passphrase.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/voice/frame.h"
#include "internal/voice/tts_frame.h"
#include "secrets/secrets.h"

namespace {

namespace fs = std::filesystem;
using voice::Bytes;

// Set once by main before the seed functions run; put() builds its paths from it.
fs::path root;

// Writes one seed file, creating the target's directory when needed. A file that cannot be opened
// leaves the stream in a failed state, so the check after the write covers that as well and ends
// the program with status 1.
void put(const std::string& target, const std::string& name, const Bytes& b) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// The view carries its length, so a seed may contain NUL bytes if the caller passes a view with an
// explicit size.
void put(const std::string& target, const std::string& name, std::string_view s) {
  put(target, name, Bytes(s.begin(), s.end()));
}

// Builds a new vector from copies of the parts, which is why callers can write out = cat({out, …})
// without aliasing trouble.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian, high byte first: 352 is 0x160 and gives 00 00 01 60. The casts keep the low eight
// bits of each shifted value.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes gz(std::string_view s) { return voice::gzipBytes(s); }

// A member with every optional header field (extra, name, comment, header
// CRC), or a stored (level 0) member.
Bytes gzWith(std::string_view s, bool fullHeader, int level) {
  // Calls zlib directly because the header fields and the compression level are chosen here, which
  // gz() gives no way to do. A window size of 31 means 15 bits plus 16, the request for a gzip
  // wrapper instead of a zlib one.
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::exit(1);
  static char name[] = "voice.json";
  static char comment[] = "seed";
  // One extra subfield in gzip's layout: a two-byte identifier, the little-endian length 2, then
  // two data bytes.
  static unsigned char extra[] = {'A', 'B', 2, 0, 'x', 'y'};
  // deflateSetHeader keeps a pointer to this structure and deflate reads it later, so it must stay
  // alive until the stream is finished.
  gz_header h{};
  if (fullHeader) {
    h.name = reinterpret_cast<Bytef*>(name);
    h.comment = reinterpret_cast<Bytef*>(comment);
    h.extra = extra;
    h.extra_len = sizeof extra;
    h.hcrc = 1;
    h.os = 3;
    deflateSetHeader(&zs, &h);
  }
  // The bound is asked for after the header has been set, so that it takes the optional fields
  // into account. The output must fit in one go, since a single deflate call has to reach
  // Z_STREAM_END below.
  Bytes out(deflateBound(&zs, static_cast<uLong>(s.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::exit(1);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Synthesis service frame: header 11 <type|flags> <serial|comp> 00, then the
// fields its flags call for, the identifier and the payload.
Bytes ttsServer(std::uint8_t type, std::uint8_t flags, std::uint8_t serialComp, std::int32_t event, std::string_view id,
                const Bytes& payload) {
  // Type and flags share the second byte: type 0x9 with flags 0x4 gives 0x94, the value the
  // hand-written frames below use.
  Bytes out = {0x11, static_cast<std::uint8_t>(type << 4 | flags), serialComp, 0x00};
  // The optional fields come in this order, sequence before event. 0xFFFFFFFE is -2 as a signed
  // number.
  if (flags & voice::ttsFlagNegSeq) out = cat({out, be32(0xFFFFFFFE)});
  if (flags & voice::ttsFlagWithEvent) out = cat({out, be32(static_cast<std::uint32_t>(event))});
  return cat({out, be32(static_cast<std::uint32_t>(id.size())), text(id),
              be32(static_cast<std::uint32_t>(payload.size())), payload});
}

void ttsFrameSeeds() {
  const std::string t = "tts_frame";
  const std::string sid = "5f0c9a4e-sess";
  put(t, "connection_started", ttsServer(0x9, 0x4, 0x10, 50, "conn-7d21", text("{}")));
  put(t, "session_started_gzip", ttsServer(0x9, 0x4, 0x11, 150, sid, gz(R"({"session_id":"5f0c9a4e-sess"})")));
  put(t, "sentence_start", ttsServer(0x9, 0x4, 0x10, 350, sid, text(R"({"text":"你好"})")));
  put(t, "audio_chunk", ttsServer(0xB, 0x4, 0x00, 352, sid, Bytes(64, 0x7F)));
  put(t, "audio_with_sequence", ttsServer(0xB, 0x6, 0x00, 352, sid, Bytes{1, 2, 3, 4, 5, 6}));
  put(t, "session_failed_gzip",
      ttsServer(0x9, 0x4, 0x11, 153, sid, gz(R"({"status_code":45000001,"message":"quota"})")));
  // The header marks the payload as gzip, and it opens with the gzip magic, but what follows is no
  // valid stream.
  put(t, "session_finished_bad_gzip", ttsServer(0x9, 0x4, 0x11, 152, sid, text("\x1f\x8b\x08not")));
  // The declared payload size is 0, yet four more bytes follow the frame.
  put(t, "payload_size_zero", cat({ttsServer(0x9, 0x4, 0x10, 352, sid, {}), text("rest")}));
  put(t, "error_frame", cat({Bytes{0x11, 0xF0, 0x10, 0x00}, be32(45000000), be32(13), text("invalid voice")}));
  // The declared size is the largest 32-bit value while three bytes remain; a reader adding it to
  // an offset in 32 bits would wrap around.
  put(t, "error_frame_size_past_end", cat({Bytes{0x11, 0xF0, 0x10, 0x00}, be32(1), be32(0xFFFFFFFF), text("msg")}));
  // Seven bytes: the header and three of the four bytes of the error code.
  put(t, "error_frame_short", Bytes{0x11, 0xF0, 0x10, 0x00, 0, 0, 0});
  put(t, "too_short", Bytes{0x11, 0x94, 0x11});
  put(t, "header_past_end", Bytes{0x1F, 0x94, 0x11, 0x00, 0, 0, 0, 0});
  // Flags 0x4 call for a four-byte event, but two bytes are left after the header.
  put(t, "event_missing", Bytes{0x11, 0x94, 0x11, 0x00, 0x00, 0x00});
  // The identifier length has its top bit set, so it is negative when read as signed and about two
  // billion when read as unsigned.
  put(t, "id_length_negative", cat({Bytes{0x11, 0x94, 0x10, 0x00}, be32(352), be32(0x80000000), be32(2), text("ok")}));
  // The client's own frame, as the round trip in the target reads it.
  put(t, "client_session_frame", voice::sessionEventFrame(200, sid, R"({"req_params":{"text":"你好"}})"));
  put(t, "client_conn_frame", voice::connEventFrame(1, "{}"));
}

void serverFrameSeeds() {
  const std::string t = "server_frame";
  // The size written in the frame below counts UTF-8 bytes, not characters.
  const Bytes json = text(R"({"result":{"text":"今天天气不错"},"audio_info":{"duration":1200}})");
  put(t, "full_response",
      cat({Bytes{0x11, 0x91, 0x10, 0x00}, be32(1), be32(static_cast<std::uint32_t>(json.size())), json}));
  put(t, "final_response", cat({Bytes{0x11, 0x93, 0x10, 0x00}, be32(0xFFFFFFFF), be32(2), text("{}")}));
  put(t, "error_response", cat({Bytes{0x11, 0xF0, 0x10, 0x00}, be32(45000081), be32(17), text("  session timeout ")}));
  put(t, "header_only", Bytes{0x11, 0x90, 0x10, 0x00});
  // One byte short of the twelve that a header and two 32-bit fields take.
  put(t, "eleven_bytes", Bytes{0x11, 0x90, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0});
  put(t, "three_bytes", Bytes{0x11, 0x90, 0x10});
  put(t, "client_audio_frame", voice::audioFrame(Bytes(32, 0x10), false));
}

void asrResultSeeds() {
  const std::string t = "asr_result";
  put(t, "partial_object", R"({"type":"partial","result":{"text":"你好"}})");
  put(t, "final_array", R"({"type":"final","result":[{"text":"今天"},{"text":"天气"}]})");
  put(t, "final_string", R"({"type":"final","result":"字符串结果"})");
  put(t, "final_no_result", R"({"type":"final"})");
  put(t, "array_with_nulls", R"({"result":[null,{"text":null},{"text":"x","start_time":0}]})");
  // The array holds a number among its objects, and a "text" beside "result" offers a second place
  // to look for the transcript.
  put(t, "array_bad_element", R"({"type":"partial","result":[{"text":"a"},7],"text":"b"})");
  put(t, "object_empty_text", R"({"type":"partial","result":{"text":"","utterances":[]}})");
  put(t, "type_not_string", R"({"type":3,"result":{"text":"x"}})");
  put(t, "null_document", "null");
  put(t, "top_level_array", R"([{"text":"x"}])");
  // In a raw literal the backslashes reach the file, so the JSON parser is what decodes them; the
  // last two escapes are a surrogate pair for one character.
  put(t, "escaped_string", R"("\u4f60\u597d\n\ud83d\ude00")");
  // Ends inside a string, with the quote, the brackets and the braces left open.
  put(t, "truncated", R"({"type":"final","result":[{"text":"半)");
}

void decryptSeeds() {
  const std::string t = "decrypt";
  // Has to come before the first seal() and match the passphrase the decrypt target sets, or the
  // sealed seeds would fail authentication there instead of opening.
  setenv("VELMORAX_SECRET_KEY", fuzzcheck::kSecretKey, 1);
  auto seal = [](std::string_view plain) {
    auto s = secrets::Encrypt(plain);
    if (!s) {
      std::fprintf(stderr, "seal failed: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    return *s;
  };
  put(t, "sealed_api_key", seal("sk-test-0123456789abcdef"));
  put(t, "sealed_one_byte", seal("k"));
  put(t, "sealed_chinese", seal("密钥-测试"));
  std::string wrapped = seal("wrapped-key-with-line-breaks");
  // Both positions lie in the base64 body, past the six-character prefix. The second counts the CR
  // LF just inserted, so it is position 38 of the original text.
  wrapped.insert(20, "\r\n");
  wrapped.insert(40, "\n");
  put(t, "sealed_with_line_breaks", wrapped);
  std::string forged = seal("sk-forged");
  // Index 10 is the fifth body character. Choosing between A and B guarantees a change that is
  // still valid base64, so the text decodes and then fails authentication.
  forged[10] = forged[10] == 'A' ? 'B' : 'A';
  put(t, "sealed_forged", forged);
  put(t, "plain_key", "sk-plain-key-stored-before-sealing");
  // The prefix with nothing after it does not count as sealed, so this is read as plain text.
  put(t, "prefix_only", "enc:1:");
  // Eight characters decode to 6 bytes, and the 16 of the next seed to 12; both are under the 28
  // that nonce and tag need.
  put(t, "body_too_short", "enc:1:AAAAAAAA");
  put(t, "body_nonce_only", "enc:1:AAAAAAAAAAAAAAAA");
  // "+", "/" and "=" are outside the URL-style alphabet that the sealed texts use.
  put(t, "bad_base64", "enc:1:AAAA+/==");
  // Five characters leave a last group of one, whose six bits cannot make a byte.
  put(t, "single_char_group", "enc:1:AAAAA");
  put(t, "wrong_case_prefix", "ENC:1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

void quoteSeeds() {
  const std::string t = "quote";
  put(t, "ascii", "hello, world");
  put(t, "chinese", "你好，世界。");
  put(t, "controls", "tab\there\nbell\a\x01\x1f\x7f");
  put(t, "quote_backslash", R"(say "hi" \ bye)");
  // The explicit length is needed: as a plain C string this would end at its leading NUL and give
  // an empty seed.
  put(t, "nul_and_high", std::string_view("\x00\xff\x80", 3));
  put(t, "spaces_and_formats", "a\u3000b\u200bc\u00a0d\ufeff");
  put(t, "private_and_astral", "\ue000 \U0001F600 \U0010FFFF \U000E0001");
  // In order: an encoded surrogate, an overlong slash, a code point above U+10FFFF, and a
  // three-byte and a four-byte sequence that each lack their last byte.
  put(t, "invalid_sequences", "\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xe4\xbd \xf0\x9f\x98");
  put(t, "combining", "e\u0301 \u0915\u094d\u0937");
}

void gunzipSeeds() {
  const std::string t = "gunzip";
  put(t, "empty_json", gz("{}"));
  put(t, "json", gz(R"({"event":352,"text":"你好","audio":"AAAAAAAAAAAAAAAA"})"));
  put(t, "empty_member", gz(""));
  // Concatenated members are a valid gzip stream and should inflate to "first second".
  put(t, "two_members", cat({gz("first "), gz("second")}));
  put(t, "header_fields", gzWith("with name, comment, extra and header crc", true, 6));
  put(t, "stored_block", gzWith("stored without compression", false, 0));
  // Long runs shrink to very little, so the output is far larger than the input, which suits the
  // output limits.
  put(t, "zeros", gz(std::string(4096, '\0')));
  Bytes truncated = gz("cut short");
  // The trailer is eight bytes, CRC then length, so dropping three cuts into the length and leaves
  // the compressed data whole.
  truncated.resize(truncated.size() - 3);
  put(t, "truncated", truncated);
  put(t, "trailing_garbage", cat({gz("ok"), text("junk")}));
  Bytes badCrc = gz("checksum");
  // The CRC occupies the bytes from size - 8 to size - 5, so this flips one bit of it while data
  // and length stay right.
  badCrc[badCrc.size() - 6] ^= 0x01;
  put(t, "bad_crc", badCrc);
  put(t, "not_gzip", "plain text");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // Must precede the seed functions, which write below it.
  root = argv[1];
  ttsFrameSeeds();
  serverFrameSeeds();
  asrResultSeeds();
  decryptSeeds();
  quoteSeeds();
  gunzipSeeds();
  return 0;
}
