// The speech round trip that quellet runs: synthesise a sentence, keep the
// 24 kHz audio as a WAV file, down-sample it to 16 kHz and stream it, paced,
// to the recognition service.
//
// Audio is signed 16-bit little-endian mono PCM without header throughout.
// Every function here is self-contained and may be called from any thread;
// runTTS and runASR each own their session and close it on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/quellet/stage_times.h"

namespace voice {
struct Config;
class TTSSession;
}  // namespace voice

namespace quellet {

// Sample rates of the two halves of the round trip.
inline constexpr int kTTSRate = 24000;
inline constexpr int kASRRate = 16000;

// The feeder's pacing: 3,200 bytes (100 ms at 16 kHz), then an 80 ms sleep.
inline constexpr std::size_t kChunkBytes = 3200;
inline constexpr std::chrono::milliseconds kChunkPause{80};

// Bound on connecting each session (dial, TLS, WebSocket upgrade).
inline constexpr std::chrono::seconds kConnectLimit{30};

// Keeps two of every three samples, unfiltered; a trailing odd byte is dropped.
std::vector<std::uint8_t> downsample24kTo16k(std::span<const std::uint8_t> in);

// The 44-byte little-endian WAV header for `pcmBytes` bytes of mono 16-bit
// PCM at `rate`.
std::vector<std::uint8_t> wavHeader(std::uint32_t pcmBytes, std::uint32_t rate);

// Creates or truncates `path` (mode 0666 before the umask) and writes the
// header and the PCM. A failed write leaves what was written.
base::Status writeWAV(const std::string& path, std::span<const std::uint8_t> pcm, std::uint32_t rate);

// Synthesises `text` and returns every audio byte, or the session's error;
// "没收到任何音频（检查音色/resource-id/payload 键名）" when no audio arrived.
// With `times`, notes its time points and byte count there.
base::Result<std::vector<std::uint8_t>> runTTS(const voice::Config& cfg, const std::string& text,
                                               TTSTimes* times = nullptr);

// Whether the session's reader ended on the service's own end of the stream.
// Call once the audio queue has ended. The session tells only whether it
// recorded an error, so a connection that dropped before SessionFinished
// counts as a normal end here.
bool synthesisFinishedNormally(const voice::TTSSession& session);

// Streams `pcm16k` to recognition with the paced feeder and returns the last
// non-empty text seen. An error after some text counts as success; an error
// before any text is returned; a final result or the end of the stream ends
// the wait. With `times`, notes its time points and byte count there.
base::Result<std::string> runASR(const voice::Config& cfg, std::span<const std::uint8_t> pcm16k,
                                 ASRTimes* times = nullptr);

}  // namespace quellet
