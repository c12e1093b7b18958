// The recognition protocol of the local speech service, driven by a script
// of steps chosen per test.
//
// On /api/v3/sauc/bigmodel the handler runs its script in order. The usual
// script waits for the full client request (answering it with a response
// that carries no text, which a client skips), reads the audio packets up to
// the last one, then sends results and ends the connection in one of the
// ways a test needs. Every client message is recorded with its arrival time
// by the server (ConnRecord), so tests can check pacing, headers and bytes.
//
// Server frames are built here independently of the client library: header
// 11 <type<<4> 10 00, a 4-byte sequence (or error code), a 4-byte size and
// the payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/speech/speech_server.h"

namespace speechtest {

inline constexpr const char* kASRPath = "/api/v3/sauc/bigmodel";

// A response frame (type 9) carrying `json`.
Bytes asrResponseFrame(std::string_view json, std::uint32_t sequence = 1);
// An error frame (type 15) carrying `message` as is.
Bytes asrErrorFrame(std::uint32_t code, std::string_view message);
// {"result":{"text":...}} plus "type":"final" when final; text JSON-escaped.
std::string asrResultJSON(std::string_view text, bool final);

struct ASRStep {
  enum class Kind {
    Request,        // wait for the full client request and acknowledge it
    AudioEnd,       // read packets until the last audio packet
    Audio,          // read `count` audio packets
    Binary,         // send `data` as a binary message
    Text,           // send `data` as a text message
    Partial,        // send a non-final result with `data` as text
    Final,          // send a final result with `data` as text
    FinalLastText,  // send a final result with the text last synthesised
    Close,          // send a WebSocket close frame
    Drop,           // close the TCP connection at once
    Silent,         // say nothing until the client goes away
  };
  Kind kind;
  std::string data;
  int count = 0;
};
using ASRScript = std::vector<ASRStep>;

namespace asr {
inline ASRStep request() { return {ASRStep::Kind::Request, {}}; }
inline ASRStep audioEnd() { return {ASRStep::Kind::AudioEnd, {}}; }
inline ASRStep audio(int packets) { return {ASRStep::Kind::Audio, {}, packets}; }
inline ASRStep binary(const Bytes& b) { return {ASRStep::Kind::Binary, std::string(b.begin(), b.end())}; }
inline ASRStep text(std::string t) { return {ASRStep::Kind::Text, std::move(t)}; }
inline ASRStep partial(std::string t) { return {ASRStep::Kind::Partial, std::move(t)}; }
inline ASRStep final(std::string t) { return {ASRStep::Kind::Final, std::move(t)}; }
inline ASRStep finalLastText() { return {ASRStep::Kind::FinalLastText, {}}; }
inline ASRStep close() { return {ASRStep::Kind::Close, {}}; }
inline ASRStep drop() { return {ASRStep::Kind::Drop, {}}; }
inline ASRStep silent() { return {ASRStep::Kind::Silent, {}}; }
// A response carrying `json` as its payload.
inline ASRStep respond(std::string_view json) { return binary(asrResponseFrame(json)); }
// An error frame with `message` as its payload.
inline ASRStep error(std::string_view message, std::uint32_t code = 45000081) {
  return binary(asrErrorFrame(code, message));
}
}  // namespace asr

// The demo's script: acknowledge the request, take all the audio, send two
// partial results and a final one holding the text last synthesised on the
// same server, then wait for the client to go.
ASRScript asrDemoScript();

// Registers the recognition handler on kASRPath. Every connection runs the
// same script.
void addASRService(SpeechServer& server, ASRScript script);

// Is this message the client's last audio packet (11 22 ..)?
bool isLastAudioPacket(const Received& m);
// Is this message an audio packet (type 2, last or not)?
bool isAudioPacket(const Received& m);

}  // namespace speechtest
