// quellet benchmarks:
//   - down-sampling 10 s of 24 kHz audio next to memcpy of the same bytes;
//   - pacing of the feeder as the local recognition service sees it: the
//     arrival of each chunk against k x 80 ms after the first;
//   - peak resident memory of the quellet process for a 10-second synthesis
//     (the child's ru_maxrss when it is reaped);
//   - the first arrival gap of the paced audio next to the others (a first
//     chunk held back by Nagle's algorithm arrives late, so its gap to the
//     second is short);
//   - peak resident memory of quellet against each hostile service (gzip
//     bombs, endless audio, an over-limit message, a closing handshake that
//     never completes, a dropped connection), measured by GNU time around
//     the process itself; the worst case is the figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cmd/quellet/audio.h"
#include "cmd/quellet/check.h"
#include "internal/voice/config.h"
#include "tests/proc/child.h"
#include "tests/speech/asr_service.h"
#include "tests/speech/speech_server.h"
#include "tests/speech/tts_service.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes tenSeconds24k() {
  Bytes b(std::size_t{10} * 24000 * 2);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 31);
  return b;
}

void BM_Downsample10s(benchmark::State& state) {
  const Bytes in = tenSeconds24k();
  for (auto _ : state) {
    auto out = quellet::downsample24kTo16k(in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Downsample10s);

void BM_Memcpy10s(benchmark::State& state) {
  const Bytes in = tenSeconds24k();
  for (auto _ : state) {
    Bytes out(in.size());  // a fresh buffer, as down-sampling makes one
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Memcpy10s);

// One runASR of `chunks` chunks against the local service; reports how far
// chunk k arrived from k x 80 ms after chunk 0 (paced by deadline, send
// times do not add up), the worst gap error between neighbours (the first
// gap included) and the wall time of the whole runASR (connection, the
// paced audio, the last packet and the final result) against its floor of
// chunks x 80 ms.
void BM_FeederPacing(benchmark::State& state) {
  speechtest::trustTestCA();
  const std::size_t chunks = static_cast<std::size_t>(state.range(0));
  double worstDriftMs = 0, worstGapMs = 0, firstGapMs = 0, otherGapMs = 0, wallMs = 0;
  for (auto _ : state) {
    speechtest::SpeechServer server;
    speechtest::addASRService(server, {speechtest::asr::request(), speechtest::asr::audioEnd(),
                                       speechtest::asr::final("好"), speechtest::asr::silent()});
    if (!server.start()) {
      state.SkipWithError("server did not start");
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    auto got = quellet::runASR({.APIKey = "k", .ASRResourceID = "r", .SpeechHost = server.hostPort()},
                               Bytes(chunks * 3200, 0));
    wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    auto frames = server.waitConnection(0)->frames();
    std::vector<speechtest::Clock::time_point> at;
    for (const auto& f : frames) {
      if (speechtest::isAudioPacket(f) && !speechtest::isLastAudioPacket(f)) at.push_back(f.at);
    }
    std::vector<double> others;
    for (std::size_t k = 1; k < at.size(); ++k) {
      const double drift =
          std::chrono::duration<double, std::milli>(at[k] - at[0]).count() - 80.0 * static_cast<double>(k);
      const double gapMs = std::chrono::duration<double, std::milli>(at[k] - at[k - 1]).count();
      worstDriftMs = std::max(worstDriftMs, std::abs(drift));
      worstGapMs = std::max(worstGapMs, std::abs(gapMs - 80.0));
      if (k == 1) {
        firstGapMs = gapMs;
      } else {
        others.push_back(gapMs);
      }
    }
    if (!others.empty()) {
      std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(others.size() / 2), others.end());
      otherGapMs = others[others.size() / 2];
    }
  }
  state.counters["worst_drift_ms"] = worstDriftMs;
  state.counters["worst_gap_error_ms"] = worstGapMs;
  state.counters["first_gap_ms"] = firstGapMs;
  state.counters["median_other_gap_ms"] = otherGapMs;
  state.counters["wall_ms"] = wallMs;
  state.counters["floor_ms"] = 80.0 * static_cast<double>(chunks);
}
BENCHMARK(BM_FeederPacing)->Arg(15)->Arg(100)->Arg(125)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak memory of a whole quellet run (synthesis of 10 s of audio, WAV file,
// recognition of the down-sampled audio).
void BM_QuelletPeakRSS(benchmark::State& state) {
  speechtest::trustTestCA();
  long maxKiB = 0;
  for (auto _ : state) {
    speechtest::SpeechServer server;
    // 240 chunks of 1,000 samples: 480,000 bytes, 10 s at 24 kHz.
    speechtest::addTTSService(server, {.chunks = 240});
    speechtest::addASRService(server, speechtest::asrDemoScript());
    if (!server.start()) {
      state.SkipWithError("server did not start");
      return;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("quellet-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    proctest::Child child({QUELLET_BIN},
                          proctest::freshEnv({{"VOLC_API_KEY", "k"},
                                              {"VOLC_ASR_RESOURCE_ID", "r"},
                                              {"VOLC_TTS_RESOURCE_ID", "t"},
                                              {"VOLC_TTS_VOICE", "v"},
                                              {"VOLC_SPEECH_HOST", server.hostPort()},
                                              {"SSL_CERT_FILE", speechtest::testCerts().caFile}}),
                          dir.string());
    if (!child.started()) {
      state.SkipWithError("spawn failed");
      return;
    }
    const proctest::Status status = child.wait(std::chrono::minutes(2));
    std::filesystem::remove_all(dir);
    if (status.code != 0) {
      state.SkipWithError("quellet failed");
      return;
    }
    maxKiB = std::max(maxKiB, status.maxRssKiB);
  }
  state.counters["max_rss_MiB"] = static_cast<double>(maxKiB) / 1024.0;
}
BENCHMARK(BM_QuelletPeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak memory of quellet (the build with the tests' settings, idle limit
// 3 s) against each hostile service; one counter per case (MiB) and the
// worst of them.
void BM_HostilePeakRSS(benchmark::State& state) {
  using H = speechtest::TTSScript::Hostile;
  speechtest::trustTestCA();
  struct Case {
    const char* counter;
    speechtest::TTSScript tts;
  };
  const Case cases[] = {
      {"gzip_bomb_audio_MiB", {.chunks = 4, .hostile = H::GzipBombAudio}},
      {"gzip_bomb_handshake_MiB", {.hostile = H::GzipBombHandshake}},
      {"endless_audio_MiB", {.hostile = H::EndlessAudio}},
      {"over_limit_message_MiB", {.chunks = 4, .hostile = H::OverLimitMessage}},
      {"close_without_teardown_MiB", {.chunks = 4, .hostile = H::CloseWithoutTeardown}},
      {"drop_mid_stream_MiB", {.chunks = 4, .hostile = H::DropAfterFinish}},
  };
  std::map<std::string, double> peak;
  for (auto _ : state) {
    for (const Case& c : cases) {
      speechtest::SpeechServer server;
      speechtest::addTTSService(server, c.tts);
      speechtest::addASRService(server, speechtest::asrDemoScript());
      if (!server.start()) {
        state.SkipWithError("server did not start");
        return;
      }
      const auto dir = std::filesystem::temp_directory_path() / ("quellet-hostile-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      const std::string peakFile = (dir / "peak").string();
      proctest::Child child(proctest::measured({QUELLET_BIN}, peakFile),
                            proctest::freshEnv({{"VOLC_API_KEY", "k"},
                                                {"VOLC_ASR_RESOURCE_ID", "r"},
                                                {"VOLC_TTS_RESOURCE_ID", "t"},
                                                {"VOLC_TTS_VOICE", "v"},
                                                {"VOLC_SPEECH_HOST", server.hostPort()},
                                                {"SSL_CERT_FILE", speechtest::testCerts().caFile},
                                                {"QUELLET_IDLE_LIMIT_MS", "3000"}}),
                            dir.string());
      const proctest::Status status = child.wait(std::chrono::minutes(1));
      const long kib = proctest::peakKiB(peakFile);
      std::filesystem::remove_all(dir);
      if (!child.started() || status.timedOut || !status.exited || (status.code != 0 && status.code != 1) || kib <= 0) {
        state.SkipWithError((std::string("quellet did not end as it should: ") + c.counter).c_str());
        return;
      }
      double& p = peak[c.counter];
      p = std::max(p, static_cast<double>(kib) / 1024.0);
    }
  }
  double worst = 0;
  for (const auto& [name, mib] : peak) {
    state.counters[name] = mib;
    worst = std::max(worst, mib);
  }
  state.counters["worst_MiB"] = worst;
}
BENCHMARK(BM_HostilePeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
