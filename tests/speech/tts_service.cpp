/*
 * Plays the server side of a framed speech synthesis protocol, either correctly or with the
 * misbehaviour a script selects. The registered handler makes one TTSConn per connection, whose
 * run() goes through a connection handshake, a session handshake and then a loop over requests.
 * Client messages are decoded into TTSClientFrame values, and the event number decides whether
 * text is turned into audio or the session ends. The audio depends only on the text and the chunk
 * count, so a caller can compute the expected bytes with the same function. Connections share the
 * server object, which keeps the last text received.
 */
#include "tests/speech/tts_service.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace speechtest {

namespace {

constexpr int kSampleRate = 24000;
// A period is 24000 / 440 = 54.55 samples, so a chunk holds 18.33 periods and the next one starts
// a third of a period further on. Chunks that were swapped or repeated therefore show up in the
// bytes.
constexpr int kChunkSamples = 1000;  // not a whole number of tone periods
constexpr double kToneHz = 440.0;

// Writes the high byte first: 352 (0x160) becomes 00 00 01 60.
void putU32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Does no bounds check; the caller must know that four bytes exist from off.
std::uint32_t getU32(const Bytes& b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         std::uint32_t{b[off + 3]};
}

Bytes gzipped(std::span<const std::uint8_t> in) {
  z_stream zs{};
  // 31 is the largest window, 15 bits, plus 16 to select the gzip wrapper. The buffer below is
  // sized by deflateBound for the worst case, so a single Z_FINISH call completes the stream
  // without a loop.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates a whole gzip member; nullopt when it is not one.
std::optional<std::string> inflated(const Bytes& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return std::nullopt;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // Each pass offers an empty 4096-byte buffer and appends the part that was filled. Truncated or
  // empty input runs out before Z_STREAM_END and gives nullopt; bytes after the first member are
  // not looked at.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): the six bytes of "无尽" count
// as 2.
std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One client's conversation. It holds references to the server and the connection, which must
// outlive it, but its own copy of the script.
class TTSConn {
 public:
  TTSConn(SpeechServer& server, const TTSScript& script, ServerConn& conn)
      : server_(server), script_(script), conn_(conn) {}

  // Handshake frames are taken by position: the first is answered as event 50 and the second as
  // 150, whatever event they carry. A missing frame or a failed send ends the conversation.
  void run() {
    using H = TTSScript::Hostile;
    // Connection handshake.
    auto first = nextFrame();
    if (!first) return;
    if (script_.hostile == H::GzipBombHandshake) {
      send(ttsServerFrame(9, 50, "", gzipBomb(), true));
      conn_.staySilent();
      return;
    }
    if (!answer(script_.connAnswer, 50, "")) return;
    // Session handshake.
    auto start = nextFrame();
    if (!start) return;
    sessionID_ = start->sessionID;
    if (script_.hostile == H::CloseWithoutTeardown) conn_.holdReads();  // the TaskRequest is the last one read
    if (!answer(script_.sessionAnswer, 150, sessionID_)) return;
    if (script_.hostile == H::SilentAfterSetup) {
      conn_.staySilent();
      return;
    }
    if (script_.hostile == H::TrickleBytes) {
      // A binary frame (FIN, opcode 2, unmasked) of 1,000 bytes: 126, then
      // the length in 16 bits.
      static const std::uint8_t kHeader[] = {0x82, 0x7E, 0x03, 0xE8};
      static const std::uint8_t kByte[] = {0x5A};
      if (!conn_.sendRaw(kHeader)) return;
      // Stops one byte short of the announced 1,000, so the message stays incomplete even for a
      // patient client; at the default 50 ms this takes about 50 seconds.
      for (int i = 0; i < 999 && !conn_.record()->waitGone(script_.trickleEvery); ++i) {
        if (!conn_.sendRaw(kByte)) return;
      }
      conn_.staySilent();
      return;
    }

    for (;;) {
      auto f = nextFrame(std::chrono::seconds(60));
      if (!f) return;
      if (f->event == 200) {
        std::string text;
        // Passing false turns parse errors into a discarded value, which is not an object. Bad
        // JSON, like a frame that did not decode, thus leaves text empty, and it is still
        // answered.
        auto j = nlohmann::json::parse(f->json, nullptr, false);
        if (j.is_object() && j.contains("text") && j["text"].is_string()) text = j["text"];
        server_.setLastText(text);
        if (!stream(text)) return;
        // stream() has already sent the GzipBombAudio frame, so that mode carries on as a normal
        // session. The remaining modes take over here, after the first request.
        if (script_.hostile != H::None && script_.hostile != H::GzipBombAudio) {
          misbehave();
          return;
        }
        // SessionFailed, ErrorFrame and Drop act without waiting for FinishSession. The other
        // three ends keep looping, so a session can hold several requests before event 102.
        if (script_.end != TTSScript::End::SessionFinished && script_.end != TTSScript::End::ConnectionFinished &&
            script_.end != TTSScript::End::Silence) {
          end();
          return;
        }
      } else if (f->event == 102) {
        end();
        return;
      }
    }
  }

 private:
  // Empty only when no message arrives. A malformed one comes back with ok false and whatever
  // fields were read before the fault.
  std::optional<TTSClientFrame> nextFrame(Clock::duration timeout = std::chrono::seconds(15)) {
    auto r = conn_.next(timeout);
    if (!r) return std::nullopt;
    return decodeTTSClientFrame(r->data);
  }

  bool send(const Bytes& b) { return conn_.sendBinary(b); }

  // The hostile acts that follow the audio of the first TaskRequest.
  void misbehave() {
    using H = TTSScript::Hostile;
    switch (script_.hostile) {
      case H::EndlessAudio: {
        // Built once and sent repeatedly, so the stream needs no further synthesis; it ends when a
        // send fails.
        const Bytes frame = ttsServerFrame(9, 352, sessionID_, synthesise("无尽", 1)[0]);
        while (send(frame)) {
        }
        return;
      }
      case H::TrickleAudio: {
        // One 16-bit sample of value 1, low byte first.
        const Bytes frame = ttsServerFrame(9, 352, sessionID_, Bytes{0x01, 0x00});
        while (!conn_.record()->waitGone(script_.trickleEvery) && send(frame)) {
        }
        return;
      }
      case H::CloseWithoutTeardown: conn_.sendCloseWithoutTeardown(); break;
      case H::OverLimitMessage: send(Bytes(std::size_t{16} * 1024 * 1024 + 1, 0x5A)); break;
      // FF and FE never occur in UTF-8, and C3 needs a continuation byte after it, which 28 is
      // not.
      case H::InvalidUTF8Text: conn_.sendText("\xFF\xFE not UTF-8 \xC3\x28"); break;
      case H::DropAfterFinish:
        // The client's writes are all done, so only its reader sees the drop.
        while (auto f = nextFrame()) {
          if (f->event == 102) break;
        }
        conn_.drop();
        return;
      default: break;
    }
    conn_.staySilent();
  }

  // Answers one handshake step; false when the handshake goes no further.
  bool answer(TTSScript::Answer a, std::int32_t event, std::string_view id) {
    using A = TTSScript::Answer;
    const Bytes empty = textBytes("{}");
    switch (a) {
      case A::Normal: return send(ttsServerFrame(9, event, id, empty));
      // Event 0 makes ttsServerFrame() omit the event field and its flag. The handshake still goes
      // on if the send succeeds.
      case A::EventZero: return send(ttsServerFrame(9, 0, id, empty));
      case A::ConnectionFailed:
        send(ttsServerFrame(9, 51, id, textBytes(R"({"error":"connection refused by test"})")));
        break;
      case A::ErrorFrame: send(ttsErrorFrame(script_.errorCode, script_.errorText)); break;
      case A::Malformed: send(Bytes{0x11, 0x94, 0x00}); break;
      case A::Silence: break;
    }
    conn_.staySilent();
    return false;
  }

  // False means a send failed and run() must stop. A negative script_.chunks skips the audio but
  // keeps both sentence events.
  bool stream(const std::string& text) {
    if (script_.junk) {
      conn_.sendText("not a frame");
      send(Bytes{0x11, 0x94, 0x00});                                // too short
      send(Bytes{0x1F, 0x94, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 0});  // header past the end
      send(Bytes{0x11, 0x94, 0x00, 0x00, 0x00, 0x01});              // event cut short
      send(ttsServerFrame(9, 352, sessionID_, {}));                 // empty audio
      send(ttsServerFrame(9, 999, sessionID_, textBytes("unknown event")));
    }
    if (!send(ttsServerFrame(9, 350, sessionID_, textBytes(R"({"sentence":"start"})")))) return false;
    const auto chunks = script_.chunks < 0 ? std::vector<Bytes>{} : synthesise(text, script_.chunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      Bytes frame;
      // Goes out ahead of chunk 1 rather than in its place, so the real audio stays complete. It
      // needs at least two chunks; a text of one character already gives three.
      if (script_.hostile == TTSScript::Hostile::GzipBombAudio && i == 1) {
        if (!send(ttsServerFrame(9, 352, sessionID_, gzipBomb(), true))) return false;
      }
      // The last chunk is real audio under another message type, so a client that ignores type 11
      // ends up one chunk short.
      if (script_.junk && i + 1 == chunks.size()) {
        frame = ttsServerFrame(11, 0, sessionID_, chunks[i]);  // audio-only type, no event
      } else if (script_.gzipAudio) {
        frame = ttsServerFrame(9, 352, sessionID_, gzipped(chunks[i]), true);
      } else {
        frame = ttsServerFrame(9, 352, sessionID_, chunks[i]);
      }
      if (!send(frame)) return false;
    }
    // Leaves out the sentence end but reports success, so that run() goes on to end(), which drops
    // the connection.
    if (script_.end == TTSScript::End::Drop) return true;
    return send(ttsServerFrame(9, 351, sessionID_, textBytes(R"({"sentence":"end"})")));
  }

  void end() {
    using E = TTSScript::End;
    switch (script_.end) {
      case E::SessionFinished: send(ttsServerFrame(9, 152, sessionID_, textBytes("{}"))); break;
      case E::ConnectionFinished: send(ttsServerFrame(9, 52, "", textBytes("{}"))); break;
      case E::SessionFailed: send(ttsServerFrame(9, 153, sessionID_, textBytes(script_.errorText))); break;
      case E::ErrorFrame: send(ttsErrorFrame(script_.errorCode, script_.errorText)); break;
      case E::Drop: conn_.drop(); return;
      case E::Silence: break;
    }
    // The client closes the connection when it is done with the session.
    conn_.staySilent();
  }

  SpeechServer& server_;
  const TTSScript script_;
  ServerConn& conn_;
  // Copied from the second client frame and echoed in the session's frames; empty until then.
  std::string sessionID_;
};

}  // namespace

const Bytes& gzipBomb() {
  static const Bytes bomb = [] {
    // Compresses 1 MiB of zeros once and repeats the result. Concatenated members form a valid
    // gzip stream, so the full 1 GiB never has to exist here.
    const Bytes member = gzipped(Bytes(std::size_t{1} << 20, 0));
    Bytes out;
    out.reserve(member.size() * 1024);
    for (int k = 0; k < 1024; ++k) out.insert(out.end(), member.begin(), member.end());
    return out;
  }();
  return bomb;
}

void addTTSService(SpeechServer& server, TTSScript script) {
  // The handler keeps a reference to server, which must outlive it, and its own copy of the
  // script.
  server.handle(kTTSPath, [&server, script](ServerConn& conn) { TTSConn(server, script, conn).run(); });
}

std::vector<Bytes> synthesise(std::string_view text, int chunks) {
  // Three chunks per character: "无尽" gives 6, which is 6,000 samples or a quarter of a second.
  // Empty text still gives one chunk.
  std::size_t n = chunks > 0 ? static_cast<std::size_t>(chunks) : std::max<std::size_t>(1, 3 * codePoints(text));
  std::vector<Bytes> out;
  out.reserve(n);
  std::size_t sample = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Bytes b;
    b.reserve(std::size_t{kChunkSamples} * 2);
    // Rises by 40 per chunk from 6000 to 8520, then wraps. As the phase repeats every 3 chunks and
    // the amplitude every 64, both coincide only every 192 chunks. The peak stays well inside the
    // 16-bit range, so the cast below cannot overflow.
    const double amplitude = 6000.0 + 40.0 * static_cast<double>(i % 64);
    // sample is not reset between chunks, so the phase of the tone runs on across their borders.
    for (int k = 0; k < kChunkSamples; ++k, ++sample) {
      const double t = static_cast<double>(sample) / kSampleRate;
      auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * kToneHz * t));
      auto u = static_cast<std::uint16_t>(v);
      b.push_back(static_cast<std::uint8_t>(u & 0xFF));
      b.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Reads a 4-byte header, the event, a session id with its length for events other than 1 and 2,
// then the payload size and payload. It returns at the first mismatch, keeping the fields read so
// far; ok is set only at the end.
TTSClientFrame decodeTTSClientFrame(const Bytes& data) {
  TTSClientFrame f;
  // 12 bytes is the shortest possible frame: header, event and payload size, with no session id.
  if (data.size() < 12) return f;
  std::copy(data.begin(), data.begin() + 4, f.header);
  f.event = static_cast<std::int32_t>(getU32(data, 4));
  std::size_t off = 8;
  if (f.event != 1 && f.event != 2) {
    const std::uint32_t len = getU32(data, off);
    off += 4;
    // The extra 4 reserves room for the payload size that must follow the id.
    if (data.size() < off + len + 4) return f;
    f.hasSession = true;
    f.sessionID.assign(data.begin() + static_cast<std::ptrdiff_t>(off),
                       data.begin() + static_cast<std::ptrdiff_t>(off + len));
    off += len;
  }
  if (data.size() < off + 4) return f;
  f.payloadSize = getU32(data, off);
  off += 4;
  // The size must match exactly, so trailing bytes make a frame malformed just as missing ones do.
  if (data.size() != off + f.payloadSize) return f;
  f.rawPayload.assign(data.begin() + static_cast<std::ptrdiff_t>(off), data.end());
  auto json = inflated(f.rawPayload);
  if (!json) return f;
  f.json = std::move(*json);
  f.ok = true;
  return f;
}

// The second byte packs type and flags: type 9 with an event gives 0x94, type 11 without one 0xB0.
// The third packs serial and compression: 0x10 for an ordinary event, 0x01 for gzipped audio.
// gzipFlag only marks the payload; the caller must have compressed it.
Bytes ttsServerFrame(std::uint8_t msgType, std::int32_t event, std::string_view id,
                     std::span<const std::uint8_t> payload, bool gzipFlag) {
  const std::uint8_t flags = event != 0 ? 0x4 : 0x0;
  const std::uint8_t serial = msgType == 11 || event == 352 ? 0x0 : 0x1;
  Bytes out{0x11, static_cast<std::uint8_t>(msgType << 4 | flags),
            static_cast<std::uint8_t>(serial << 4 | (gzipFlag ? 1 : 0)), 0x00};
  if (event != 0) putU32(out, static_cast<std::uint32_t>(event));
  // Written even for an empty id, as four zero bytes, so the payload size keeps its place in the
  // layout.
  putU32(out, static_cast<std::uint32_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// 0xF0 is type 15 with no flags. Unlike ttsServerFrame(), there is no event or id field: the code
// follows the header directly, then the message with its length.
Bytes ttsErrorFrame(std::uint32_t code, std::string_view message) {
  Bytes out{0x11, 0xF0, 0x10, 0x00};
  putU32(out, code);
  putU32(out, static_cast<std::uint32_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace speechtest
