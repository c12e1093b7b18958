// The two sessions of the speech round trip that quellet runs: synthesise a
// sentence into 24 kHz audio, and stream 16 kHz audio, paced, to the
// recognition service; each within its overall bound, and ended at once by
// an operator's stop. The audio itself is in cmd/quellet/audio.h, the files
// in cmd/quellet/file_output.h.
//
// Every function here is self-contained and may be called from any thread;
// runTTS and runASR each own their session and close it on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/quellet/audio.h"
#include "cmd/quellet/stage_times.h"
#include "internal/voice/ws_transport.h"

namespace voice {
struct Config;
class TTSSession;
}  // namespace voice

namespace quellet {

// The feeder's pacing: 3,200 bytes (100 ms at 16 kHz) every 80 ms. Paced by
// deadline: chunk k goes out at t0 + k x 80 ms (t0: the first send), and
// the last audio packet at t0 + chunks x 80 ms, so the gaps stay 80 ms
// whatever each send takes, and no error accumulates.
inline constexpr std::size_t kChunkBytes = 3200;
inline constexpr std::chrono::milliseconds kChunkPause{80};

// Bound on connecting each session (dial, TLS, WebSocket upgrade).
inline constexpr std::chrono::seconds kConnectLimit{30};

// The overall bound of each stage, from its start (connection included) to
// its result; past it the session is closed and the stage fails with
// "合成超过总时限 <bound>（<fixed> + 每字 <per char> × <n> 字），已中止" or
// "识别超过总时限 <bound>（<chunks> 块 × 80 ms + <margin>），已中止".
//   synthesis    kTTSLimitFixed + kTTSLimitPerChar for each code point of
//                the sentence: 60 s + 0.5 s a character, far above what a
//                real service takes (it synthesises faster than real time,
//                about 0.25 s of speech a character);
//   recognition  the pacing floor (the number of chunks x kChunkPause)
//                plus kASRLimitMargin, 60 s: the connection (at most
//                kConnectLimit) and the recogniser's last answer.
inline constexpr std::chrono::seconds kTTSLimitFixed{60};
inline constexpr std::chrono::milliseconds kTTSLimitPerChar{500};
inline constexpr std::chrono::seconds kASRLimitMargin{60};

// The bounds above, as runTTS and runASR apply them, and the options of
// each session's connection (its idle limit; tests inject faults there).
// The defaults are a normal run's.
struct StageLimits {
  std::chrono::milliseconds ttsFixed = kTTSLimitFixed;
  std::chrono::milliseconds ttsPerChar = kTTSLimitPerChar;
  std::chrono::milliseconds asrMargin = kASRLimitMargin;
  voice::WsOptions transport;
};

// Ends the stage in progress, and every later one, at once: its session is
// closed and it fails with `reason` (an operator's stop: SIGTERM, SIGINT).
// Only the first reason is kept. Safe from any thread; not from a signal
// handler (quellet's main calls it from a thread that waits for signals).
void requestStop(std::string reason);
// The reason given to requestStop, if any.
std::optional<std::string> stopReason();

// Most synthesised audio runTTS collects: 10 minutes at 24 kHz, 16-bit mono
// (28,800,000 bytes), far above any sentence.
inline constexpr std::size_t kMaxAudioBytes = std::size_t{10} * 60 * kTTSRate * 2;

// What runTTS collected.
struct TTSAudio {
  std::vector<std::uint8_t> pcm;  // every audio byte, in order
  // Set when the session's reader ended on a read failure (a dropped
  // connection, the idle limit, a closing frame, an over-limit message...)
  // before the service said synthesis had finished: the audio may be
  // incomplete. The read error.
  std::optional<base::Error> unfinished;
};

// Synthesises `text` and returns the audio, or the session's error. Errors
// besides those of the session: the read error when the connection failed
// before any audio; "没收到任何音频（检查音色/resource-id/payload 键名）"
// when the session ended without audio; "收到的音频超过上限 28800000 字节（10
// 分钟），已中止" when the service sends more than kMaxAudioBytes; the
// synthesis bound's error past it, the stop's reason after requestStop. With
// `times`, notes its time points and byte count there (finishedNormally is
// whether `unfinished` stayed empty).
base::Result<TTSAudio> runTTS(const voice::Config& cfg, const std::string& text, TTSTimes* times = nullptr,
                              const StageLimits& limits = {});

// Streams `pcm16k` to recognition with the paced feeder and returns the last
// non-empty text seen. An error after some text counts as success; an error
// before any text is returned; a final result or the end of the stream ends
// the wait. Past the recognition bound, or after requestStop, that error
// instead, whatever text came. With `times`, notes its time points and byte
// count there.
base::Result<std::string> runASR(const voice::Config& cfg, std::span<const std::uint8_t> pcm16k,
                                 ASRTimes* times = nullptr, const StageLimits& limits = {});

}  // namespace quellet
