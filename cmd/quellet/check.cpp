#include "cmd/quellet/check.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "internal/voice/asr.h"
#include "internal/voice/tts.h"

namespace quellet {
namespace {

// Sleeps until `until` unless a stop is requested first; false when stopped.
bool pauseUntil(const std::stop_token& stop, StageClock::time_point until) {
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

// The paced sender: chunk k of kChunkBytes at t0 + k x kChunkPause, then
// the last audio packet at t0 + chunks x kChunkPause. A send that runs late
// delays only its own chunk; the next one keeps its time. Write errors are
// ignored: a failed send shows up as the reader's terminal result. Stops
// early, without Finish, when asked to. With `times`, counts the audio bytes
// sent and notes when the last packet went out.
void feed(std::stop_token stop, voice::ASRSession& session, std::span<const std::uint8_t> pcm, ASRTimes* times) {
  const auto t0 = StageClock::now();
  std::int64_t k = 0;
  for (std::size_t off = 0; off < pcm.size(); off += kChunkBytes) {
    if (stop.stop_requested()) return;
    const auto chunk = pcm.subspan(off, std::min(kChunkBytes, pcm.size() - off));
    const bool sent = session.PushAudio(chunk).has_value();
    if (times && sent) times->sentBytes += chunk.size();
    ++k;
    if (!pauseUntil(stop, t0 + k * kChunkPause)) return;
  }
  if (!times) {
    (void)session.Finish();
    return;
  }
  const auto at = StageClock::now();
  if (session.Finish()) times->lastPacket = at;
}

// "60 s", "0.5 s": a bound as the error texts name it.
std::string secondsText(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The stop request and every stage guard's state, under one lock.
base::Mutex gStopMu;
base::CondVar gStopChanged;
std::optional<std::string> gStopReason GUARDED_BY(gStopMu);

// A stage's overall bound and the operator's stop: a thread that waits for
// either and then closes what the stage attached (its dial's context, then
// its session). The stage asks fired() on each way out: once the guard has
// fired, its reason is the stage's error, whatever the session said after
// it was closed. stop() (or the destructor) ends the wait and joins, so
// nothing attached is touched after it.
class StageGuard {
 public:
  StageGuard(StageClock::time_point deadline, std::string boundError)
      : deadline_(deadline), boundError_(std::move(boundError)), thread_([this] { run(); }) {}
  ~StageGuard() { stop(); }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;

  // `close` replaces what was attached; when the guard has already fired it
  // runs at once.
  void attach(std::function<void()> close) EXCLUDES(gStopMu) {
    base::MutexLock lock(gStopMu);
    close_ = std::move(close);
    if (fired_) close_();
  }

  std::optional<std::string> fired() const EXCLUDES(gStopMu) {
    base::MutexLock lock(gStopMu);
    return fired_;
  }

  void stop() EXCLUDES(gStopMu) {
    {
      base::MutexLock lock(gStopMu);
      done_ = true;
      gStopChanged.notifyAll();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() EXCLUDES(gStopMu) {
    base::MutexLock lock(gStopMu);
    while (!done_ && !gStopReason) {
      if (!gStopChanged.waitUntil(gStopMu, deadline_)) break;
    }
    if (done_) return;
    fired_ = gStopReason ? *gStopReason : boundError_;
    // Closing wakes the stage, which then finds fired_ set.
    if (close_) close_();
  }

  const StageClock::time_point deadline_;
  const std::string boundError_;
  bool done_ GUARDED_BY(gStopMu) = false;
  std::optional<std::string> fired_ GUARDED_BY(gStopMu);
  std::function<void()> close_ GUARDED_BY(gStopMu);
  std::thread thread_;  // last: it starts once the members above are set
};

}  // namespace

void requestStop(std::string reason) {
  base::MutexLock lock(gStopMu);
  if (!gStopReason) gStopReason = std::move(reason);
  gStopChanged.notifyAll();
}

std::optional<std::string> stopReason() {
  base::MutexLock lock(gStopMu);
  return gStopReason;
}

base::Result<TTSAudio> runTTS(const voice::Config& cfg, const std::string& text, TTSTimes* times,
                              const StageLimits& limits) {
  const std::size_t chars = codePoints(text);
  const auto bound = limits.ttsFixed + limits.ttsPerChar * static_cast<std::int64_t>(chars);
  StageGuard guard(StageClock::now() + bound,
                   fmt::format("合成超过总时限 {}（{} + 每字 {} × {} 字），已中止", secondsText(bound),
                               secondsText(limits.ttsFixed), secondsText(limits.ttsPerChar), chars));
  const base::Context ctx = base::Context::background().withTimeout(kConnectLimit);
  guard.attach([&ctx] { ctx.cancel(); });
  // Past the bound or after a stop, the guard's reason is the error.
  auto failed = [&guard](base::Error err) -> base::Result<TTSAudio> {
    if (auto why = guard.fired()) return base::fail(*why);
    return base::fail(std::move(err));
  };
  auto started = voice::StartTTS(ctx, cfg, limits.transport);
  if (!started) {
    guard.stop();
    ctx.cancel();
    return failed(started.error());
  }
  std::unique_ptr<voice::TTSSession> session = std::move(*started);
  guard.attach([&s = *session] { s.Close(); });
  if (times) times->connected = StageClock::now();
  // Every way out: stop the guard, close the session, then release the
  // deadline (the session's destructor then joins its reader).
  struct Release {
    StageGuard& guard;
    voice::TTSSession& session;
    const base::Context& ctx;
    ~Release() {
      guard.stop();
      session.Close();
      ctx.cancel();
    }
  } release{guard, *session, ctx};

  if (auto st = session->Speak(text); !st) return failed(base::Error::wrap("Speak: ", st.error()));
  if (auto st = session->Finish(); !st) return failed(base::Error::wrap("Finish: ", st.error()));

  TTSAudio got;
  std::vector<std::uint8_t>& audio = got.pcm;
  while (auto chunk = session->Audio().pop()) {
    const std::size_t need = audio.size() + chunk->size();
    if (need > kMaxAudioBytes) {
      return failed(base::Error(fmt::format("收到的音频超过上限 {} 字节（10 分钟），已中止", kMaxAudioBytes)));
    }
    if (times) {
      if (!times->firstAudio) times->firstAudio = StageClock::now();
      times->audioBytes += chunk->size();
    }
    // Grow by doubling, but never past the cap: the peak stays near it.
    if (need > audio.capacity()) audio.reserve(std::min(std::max(need, 2 * audio.capacity()), kMaxAudioBytes));
    audio.insert(audio.end(), chunk->begin(), chunk->end());
  }
  if (auto why = guard.fired()) return base::fail(*why);
  if (auto err = session->Err()) return base::fail(*err);
  if (session->endReason() == voice::TTSEnd::ReadFailed) got.unfinished = session->readFailure();
  if (times) times->finishedNormally = !got.unfinished.has_value();
  if (audio.empty()) {
    if (got.unfinished) return base::fail(*got.unfinished);
    return base::fail("没收到任何音频（检查音色/resource-id/payload 键名）");
  }
  return got;
}

base::Result<std::string> runASR(const voice::Config& cfg, std::span<const std::uint8_t> pcm16k, ASRTimes* times,
                                 const StageLimits& limits) {
  const auto chunks = static_cast<std::int64_t>((pcm16k.size() + kChunkBytes - 1) / kChunkBytes);
  const auto bound = std::chrono::milliseconds(kChunkPause * chunks) + limits.asrMargin;
  StageGuard guard(StageClock::now() + bound,
                   fmt::format("识别超过总时限 {}（{} 块 × {} ms + {}），已中止", secondsText(bound), chunks,
                               kChunkPause.count(), secondsText(limits.asrMargin)));
  const base::Context ctx = base::Context::background().withTimeout(kConnectLimit);
  guard.attach([&ctx] { ctx.cancel(); });
  auto started = voice::StartASR(ctx, cfg, "quellet", limits.transport);
  if (!started) {
    guard.stop();
    ctx.cancel();
    if (auto why = guard.fired()) return base::fail(*why);
    return base::fail(started.error());
  }
  std::unique_ptr<voice::ASRSession> session = std::move(*started);
  guard.attach([&s = *session] { s.Close(); });
  if (times) times->connected = StageClock::now();
  std::jthread feeder([&s = *session, pcm16k, times](std::stop_token stop) { feed(stop, s, pcm16k, times); });
  // Every way out: stop the guard, close the session (a send in flight
  // fails at once), stop and join the feeder, then release the deadline.
  // The feeder never outlives the session, which is destroyed after this
  // guard.
  struct Release {
    StageGuard& guard;
    voice::ASRSession& session;
    std::jthread& feeder;
    const base::Context& ctx;
    ~Release() {
      guard.stop();
      session.Close();
      feeder.request_stop();
      feeder.join();
      ctx.cancel();
    }
  } release{guard, *session, feeder, ctx};

  // Past the bound or after a stop, the guard's reason is the error, even
  // after some text: the session was closed under it.
  auto result = [&guard](base::Result<std::string> r) -> base::Result<std::string> {
    if (auto why = guard.fired()) return base::fail(*why);
    return r;
  };
  std::string kept;
  while (auto r = session->Results().pop()) {
    if (r->Err) {
      if (!kept.empty()) return result(kept);
      return result(base::fail(*r->Err));
    }
    if (times && !times->firstResult) times->firstResult = StageClock::now();
    if (!r->Text.empty()) kept = std::move(r->Text);
    if (r->Final) {
      if (times) times->finalResult = StageClock::now();
      return result(kept);
    }
  }
  return result(kept);
}

}  // namespace quellet
