// The synthesis protocol of the local speech service, driven by a script
// chosen per test.
//
// Normal flow on /api/v3/tts/bidirection: StartConnection (1) is answered
// with ConnectionStarted (50), StartSession (100) with SessionStarted (150);
// each TaskRequest (200) is answered with SentenceStart (350), the audio of
// its text (synthesise(), as event 352 frames of type 9) and SentenceEnd
// (351); FinishSession (102) with SessionFinished (152). Server frames carry
// the event flag and the session id field; the audio payload is raw PCM.
//
// The client frames are decoded here independently of the client library,
// so the tests check the client's bytes against a second reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/speech/speech_server.h"

namespace speechtest {

inline constexpr const char* kTTSPath = "/api/v3/tts/bidirection";

struct TTSScript {
  // How the service answers one handshake step.
  enum class Answer {
    Normal,            // the expected event
    EventZero,         // a frame without an event number
    ConnectionFailed,  // event 51
    ErrorFrame,        // an error frame (type 15) with errorCode / errorText
    Silence,           // nothing at all
    Malformed,         // a 3-byte message
  };
  Answer connAnswer = Answer::Normal;     // answer to StartConnection
  Answer sessionAnswer = Answer::Normal;  // answer to StartSession

  // How the stream ends, once FinishSession arrives (or, for Drop and the
  // failures, after the audio of the first TaskRequest).
  enum class End {
    SessionFinished,
    ConnectionFinished,
    SessionFailed,  // event 153 with errorText as payload
    ErrorFrame,     // error frame with errorCode / errorText
    Drop,           // TCP closed mid-stream, before any end event
    Silence,        // nothing more until the client goes away
  };
  End end = End::SessionFinished;

  std::uint32_t errorCode = 45000001;
  std::string errorText = "quota exceeded";

  // Audio chunks per TaskRequest; 0 = derived from the text length, negative
  // = none at all (the sentence frames and the end still come).
  int chunks = 0;
  // Mix into the stream: a text message, a 3-byte message, a frame whose
  // header size runs past its end, an empty audio frame, a gzip-flagged
  // payload that is not gzip, and a type-11 audio frame.
  bool junk = false;
  // Send the audio payloads gzip-compressed (flag 1), to check inflation.
  bool gzipAudio = false;

  // A hostile service, for the client's bounds. The ones "after the audio"
  // act once the audio of the first TaskRequest is out (then say nothing
  // more, leaving the connection open).
  enum class Hostile {
    None,
    GzipBombAudio,         // amid the audio, one frame of gzipBomb(): skipped by the client; the rest as normal
    GzipBombHandshake,     // ConnectionStarted with gzipBomb() as its (gzip) payload
    EndlessAudio,          // audio frames without end after the first TaskRequest, until the client goes
    SilentAfterSetup,      // nothing more after SessionStarted (the client's frames are still read)
    CloseWithoutTeardown,  // after the audio, a close frame; the closing handshake never completes
    OverLimitMessage,      // after the audio, a binary message of 16 MiB + 1 bytes (the client's limit + 1)
    InvalidUTF8Text,       // after the audio, a text message that is not UTF-8
    DropAfterFinish,       // after the audio, waits for FinishSession, then closes TCP (no end event)
    TrickleAudio,          // after the audio, a 2-byte audio frame every trickleEvery, until the client goes
    TrickleBytes,          // after SessionStarted, the header of a 1,000-byte message, then one byte of it
                           // every trickleEvery (beneath the WebSocket layer): bytes come, no whole message
  };
  Hostile hostile = Hostile::None;
  // The pace of TrickleAudio and TrickleBytes.
  std::chrono::milliseconds trickleEvery{50};
};

// About 1 MiB of gzip that inflates to 1 GiB of zeros: 1,024 concatenated
// members of 1 MiB each (made once, shared).
const Bytes& gzipBomb();

// Registers the synthesis handler on kTTSPath; remembers each synthesised
// text with server.setLastText().
void addTTSService(SpeechServer& server, TTSScript script = {});

// The audio the service sends for `text`: `chunks` (0 = derived from the
// text length, at least 1) pieces of a 24 kHz 16-bit mono sine tone, each
// a whole number of samples and distinct from its neighbours.
std::vector<Bytes> synthesise(std::string_view text, int chunks = 0);

// A decoded client frame of the synthesis protocol.
struct TTSClientFrame {
  std::uint8_t header[4] = {};
  std::int32_t event = 0;
  bool hasSession = false;
  std::string sessionID;
  std::uint32_t payloadSize = 0;
  Bytes rawPayload;  // as on the wire (gzip)
  std::string json;  // inflated payload; empty when it does not inflate
  bool ok = false;   // the frame is well formed
};
// Decodes connection-level frames (events 1, 2) and session-level frames
// (every other event).
TTSClientFrame decodeTTSClientFrame(const Bytes& data);

// A server frame: header (type, flags), optional event, session id field,
// payload size and payload.
Bytes ttsServerFrame(std::uint8_t msgType, std::int32_t event, std::string_view id,
                     std::span<const std::uint8_t> payload, bool gzipFlag = false);
Bytes ttsErrorFrame(std::uint32_t code, std::string_view message);

}  // namespace speechtest
