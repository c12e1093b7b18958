/*
 * Plays the server's side of a speech recognition exchange from a list of steps. addASRService()
 * registers a handler that hands the script to runScript(), which takes client messages with
 * next() and answers with frames built by serverFrame(). The steps consume one shared stream of
 * messages, so their order must match what the client sends. A missing message or a failed send
 * ends the script early.
 */
#include "tests/speech/asr_service.h"

#include <nlohmann/json.hpp>

namespace speechtest {
namespace {

void putBE32(Bytes& out, std::uint32_t v) {
  // The shift is signed so that the loop can end below zero; 0x01020304 goes out as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes serverFrame(std::uint8_t type, std::uint32_t word, std::string_view payload) {
  Bytes out = {0x11, static_cast<std::uint8_t>(type << 4), 0x10, 0x00};
  putBE32(out, word);
  putBE32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// -1 matches no type, so callers need not check the length first.
int messageType(const Received& m) { return m.data.size() >= 2 ? m.data[1] >> 4 : -1; }

// The first half of `s`, cut at a UTF-8 character boundary.
std::string firstHalf(const std::string& s) {
  // For the two bytes of "é" cut starts at 1, a continuation byte, and falls to 0. A split
  // character would make dump() in asrResultJSON() throw.
  std::size_t cut = s.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

void runScript(SpeechServer& server, const ASRScript& script, ServerConn& conn) {
  std::uint32_t seq = 1;
  auto sendResult = [&](std::string_view text, bool final) {
    return conn.sendBinary(asrResponseFrame(asrResultJSON(text, final), seq++));
  };
  for (const ASRStep& step : script) {
    bool ok = true;
    switch (step.kind) {
      case ASRStep::Kind::Request: {
        auto m = conn.next();
        if (!m) return;
        if (!m->binary || messageType(*m) != 1) {
          conn.sendBinary(asrErrorFrame(45000001, "expected a full client request"));
          return;
        }
        ok = conn.sendBinary(asrResponseFrame(R"({"audio_info":{},"result":{"text":""}})", seq++));
        break;
      }
      case ASRStep::Kind::AudioEnd:
        for (;;) {
          auto m = conn.next();
          if (!m) return;
          if (isLastAudioPacket(*m)) break;
        }
        break;
      case ASRStep::Kind::Audio:
        // Messages that are not audio are taken and dropped without counting.
        for (int got = 0; got < step.count;) {
          auto m = conn.next();
          if (!m) return;
          if (isAudioPacket(*m)) ++got;
        }
        break;
      case ASRStep::Kind::Binary:
        ok = conn.sendBinary(std::span(reinterpret_cast<const std::uint8_t*>(step.data.data()), step.data.size()));
        break;
      case ASRStep::Kind::Text: ok = conn.sendText(step.data); break;
      case ASRStep::Kind::Partial: ok = sendResult(step.data, false); break;
      case ASRStep::Kind::Final: ok = sendResult(step.data, true); break;
      case ASRStep::Kind::FinalLastText: {
        std::string text = server.lastText();
        std::string half = firstHalf(text);
        // A one-character text has an empty half and gets the final result alone.
        if (!half.empty()) ok = sendResult(half, false);
        ok = ok && sendResult(text, true);
        break;
      }
      case ASRStep::Kind::Close: ok = conn.sendClose(); break;
      case ASRStep::Kind::Drop: conn.drop(); return;
      case ASRStep::Kind::Silent: conn.staySilent(); return;
    }
    if (!ok) return;
  }
}

}  // namespace

Bytes asrResponseFrame(std::string_view json, std::uint32_t sequence) { return serverFrame(0x9, sequence, json); }

Bytes asrErrorFrame(std::uint32_t code, std::string_view message) { return serverFrame(0xF, code, message); }

std::string asrResultJSON(std::string_view text, bool final) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so "type" is written before "result".
  if (final) j["type"] = "final";
  j["result"]["text"] = std::string(text);
  return j.dump();
}

bool isAudioPacket(const Received& m) { return m.binary && messageType(m) == 2; }

// isAudioPacket() comes first because it guarantees that data[1] exists; 0x22 passes, 0x20 does
// not.
bool isLastAudioPacket(const Received& m) { return isAudioPacket(m) && (m.data[1] & 0x0F) == 0x2; }

ASRScript asrDemoScript() { return {asr::request(), asr::audioEnd(), asr::finalLastText(), asr::silent()}; }

void addASRService(SpeechServer& server, ASRScript script) {
  // The lambda owns the script but only refers to the server, which must outlive every run.
  server.handle(kASRPath, [&server, script = std::move(script)](ServerConn& conn) { runScript(server, script, conn); });
}

}  // namespace speechtest
