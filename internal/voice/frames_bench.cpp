// Cost of the hot frame paths against a plain memcpy of the same bytes:
// parsing one 4 KiB synthesis audio frame (what the synthesis reader does per
// chunk) and building one 3,200-byte recognition audio packet (what the
// feeder does every 80 ms). Both should stay within a small factor of memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "internal/voice/frame.h"
#include "internal/voice/tts_frame.h"

namespace {

using voice::Bytes;

// type 11, event 352, empty identifier, 4 KiB of uncompressed audio.
Bytes audioMessage(std::size_t n) {
  Bytes m = {0x11,
             0xB4,
             0x00,
             0x00,
             0x00,
             0x00,
             0x01,
             0x60,
             0x00,
             0x00,
             0x00,
             0x00,
             static_cast<std::uint8_t>(n >> 24),
             static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8),
             static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<std::uint8_t>(i * 31));
  return m;
}

void BM_ParseTTSFrame4KiB(benchmark::State& state) {
  const Bytes msg = audioMessage(4096);
  for (auto _ : state) {
    auto r = voice::parseTTSFrame(msg);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ParseTTSFrame4KiB);

void BM_Memcpy4KiB(benchmark::State& state) {
  const Bytes src(4096, 0x5A);
  Bytes dst(4096);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_Memcpy4KiB);

void BM_AudioFrame3200(benchmark::State& state) {
  const Bytes pcm(3200, 0x5A);
  for (auto _ : state) {
    Bytes f = voice::audioFrame(pcm, false);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3200);
}
BENCHMARK(BM_AudioFrame3200);

void BM_Memcpy3200(benchmark::State& state) {
  const Bytes src(3200, 0x5A);
  Bytes dst(3200);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3200);
}
BENCHMARK(BM_Memcpy3200);

}  // namespace

BENCHMARK_MAIN();
