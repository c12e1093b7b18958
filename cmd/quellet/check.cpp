#include "cmd/quellet/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/mutex.h"
#include "internal/voice/asr.h"
#include "internal/voice/tts.h"

namespace quellet {
namespace {

void putLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

// Sleeps for `d` unless a stop is requested first; false when stopped.
bool pause(const std::stop_token& stop, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  base::Mutex mu;
  base::CondVar cv;
  // Runs at once when the stop is already requested; otherwise from the
  // thread that requests it, which takes mu, so the wake-up cannot fall
  // between the check below and the wait.
  const std::stop_callback wake(stop, [&mu, &cv] {
    base::MutexLock lock(mu);
    cv.notifyAll();
  });
  base::MutexLock lock(mu);
  while (!stop.stop_requested()) {
    if (!cv.waitUntil(mu, until)) break;
  }
  return !stop.stop_requested();
}

// The paced sender: chunks of kChunkBytes, a pause after each (the last one
// too), then the last audio packet. Write errors are ignored: a failed send
// shows up as the reader's terminal result. Stops early, without Finish,
// when asked to. With `times`, counts the audio bytes sent and notes when
// the last packet went out.
void feed(std::stop_token stop, voice::ASRSession& session, std::span<const std::uint8_t> pcm, ASRTimes* times) {
  for (std::size_t off = 0; off < pcm.size(); off += kChunkBytes) {
    if (stop.stop_requested()) return;
    const auto chunk = pcm.subspan(off, std::min(kChunkBytes, pcm.size() - off));
    const bool sent = session.PushAudio(chunk).has_value();
    if (times && sent) times->sentBytes += chunk.size();
    if (!pause(stop, kChunkPause)) return;
  }
  if (!times) {
    (void)session.Finish();
    return;
  }
  const auto at = StageClock::now();
  if (session.Finish()) times->lastPacket = at;
}

}  // namespace

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

base::Status writeAll(int fd, const std::string& path, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write", path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::vector<std::uint8_t> downsample24kTo16k(std::span<const std::uint8_t> in) {
  const std::size_t n = in.size() / 2;  // whole samples; an odd byte is dropped
  // Of every three samples (i % 3 == 0, 1, 2) the first two are kept.
  const std::size_t groups = n / 3, rest = n % 3;
  std::vector<std::uint8_t> out;
  out.reserve(4 * n / 3 + 4);  // always enough: no reallocation below
  out.resize(4 * groups + 2 * rest);
  const std::uint8_t* src = in.data();
  std::uint8_t* dst = out.data();
  for (std::size_t g = 0; g < groups; ++g, src += 6, dst += 4) std::memcpy(dst, src, 4);
  if (rest > 0) std::memcpy(dst, src, 2 * rest);
  return out;
}

std::vector<std::uint8_t> wavHeader(std::uint32_t pcmBytes, std::uint32_t rate) {
  std::vector<std::uint8_t> h;
  h.reserve(44);
  putTag(h, "RIFF");
  putLE(h, 36 + pcmBytes, 4);
  putTag(h, "WAVE");
  putTag(h, "fmt ");
  putLE(h, 16, 4);        // format block size
  putLE(h, 1, 2);         // uncompressed PCM
  putLE(h, 1, 2);         // channels
  putLE(h, rate, 4);      // samples per second
  putLE(h, rate * 2, 4);  // bytes per second
  putLE(h, 2, 2);         // bytes per sample frame
  putLE(h, 16, 2);        // bits per sample
  putTag(h, "data");
  putLE(h, pcmBytes, 4);
  return h;
}

base::Status writeWAV(const std::string& path, std::span<const std::uint8_t> pcm, std::uint32_t rate) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(sysError("open", path, errno));
  auto header = wavHeader(static_cast<std::uint32_t>(pcm.size()), rate);
  base::Status st = writeAll(fd, path, header);
  if (st) st = writeAll(fd, path, pcm);
  ::close(fd);  // a close error is of no use to the caller
  return st;
}

base::Result<TTSAudio> runTTS(const voice::Config& cfg, const std::string& text, TTSTimes* times) {
  const base::Context ctx = base::Context::background().withTimeout(kConnectLimit);
  auto started = voice::StartTTS(ctx, cfg);
  if (!started) {
    ctx.cancel();
    return base::fail(started.error());
  }
  std::unique_ptr<voice::TTSSession> session = std::move(*started);
  if (times) times->connected = StageClock::now();
  // Every way out: close the session, then release the deadline (the
  // session's destructor then joins its reader).
  struct Release {
    voice::TTSSession& session;
    const base::Context& ctx;
    ~Release() {
      session.Close();
      ctx.cancel();
    }
  } release{*session, ctx};

  if (auto st = session->Speak(text); !st) return base::fail(base::Error::wrap("Speak: ", st.error()));
  if (auto st = session->Finish(); !st) return base::fail(base::Error::wrap("Finish: ", st.error()));

  TTSAudio got;
  std::vector<std::uint8_t>& audio = got.pcm;
  while (auto chunk = session->Audio().pop()) {
    const std::size_t need = audio.size() + chunk->size();
    if (need > kMaxAudioBytes) {
      return base::fail(fmt::format("收到的音频超过上限 {} 字节（10 分钟），已中止", kMaxAudioBytes));
    }
    if (times) {
      if (!times->firstAudio) times->firstAudio = StageClock::now();
      times->audioBytes += chunk->size();
    }
    // Grow by doubling, but never past the cap: the peak stays near it.
    if (need > audio.capacity()) audio.reserve(std::min(std::max(need, 2 * audio.capacity()), kMaxAudioBytes));
    audio.insert(audio.end(), chunk->begin(), chunk->end());
  }
  if (auto err = session->Err()) return base::fail(*err);
  if (session->EndReason() == voice::TTSEnd::ReadFailed) got.unfinished = session->ReadFailure();
  if (times) times->finishedNormally = !got.unfinished.has_value();
  if (audio.empty()) {
    if (got.unfinished) return base::fail(*got.unfinished);
    return base::fail("没收到任何音频（检查音色/resource-id/payload 键名）");
  }
  return got;
}

base::Result<std::string> runASR(const voice::Config& cfg, std::span<const std::uint8_t> pcm16k, ASRTimes* times) {
  const base::Context ctx = base::Context::background().withTimeout(kConnectLimit);
  auto started = voice::StartASR(ctx, cfg, "quellet");
  if (!started) {
    ctx.cancel();
    return base::fail(started.error());
  }
  std::unique_ptr<voice::ASRSession> session = std::move(*started);
  if (times) times->connected = StageClock::now();
  std::jthread feeder([&s = *session, pcm16k, times](std::stop_token stop) { feed(stop, s, pcm16k, times); });
  // Every way out: close the session (a send in flight fails at once), stop
  // and join the feeder, then release the deadline. The feeder never
  // outlives the session, which is destroyed after this guard.
  struct Release {
    voice::ASRSession& session;
    std::jthread& feeder;
    const base::Context& ctx;
    ~Release() {
      session.Close();
      feeder.request_stop();
      feeder.join();
      ctx.cancel();
    }
  } release{*session, feeder, ctx};

  std::string kept;
  while (auto r = session->Results().pop()) {
    if (r->Err) {
      if (!kept.empty()) return kept;
      return base::fail(*r->Err);
    }
    if (times && !times->firstResult) times->firstResult = StageClock::now();
    if (!r->Text.empty()) kept = std::move(r->Text);
    if (r->Final) {
      if (times) times->finalResult = StageClock::now();
      return kept;
    }
  }
  return kept;
}

}  // namespace quellet
