// Seal and unseal of a 40-byte API key through the process-wide cipher.
#include <benchmark/benchmark.h>

#include <string>

#include "secrets/secrets.h"

namespace {

const std::string kKey40(40, 'k');

void BM_Encrypt40(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = secrets::Encrypt(kKey40);
    if (!sealed) state.SkipWithError("Encrypt failed");
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_Encrypt40);

void BM_Decrypt40(benchmark::State& state) {
  auto sealed = secrets::Encrypt(kKey40);
  if (!sealed) {
    state.SkipWithError("Encrypt failed");
    return;
  }
  for (auto _ : state) {
    auto opened = secrets::Decrypt(*sealed);
    if (!opened) state.SkipWithError("Decrypt failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_Decrypt40);

// The pass-through path of a key stored in plain.
void BM_DecryptPlain40(benchmark::State& state) {
  for (auto _ : state) {
    auto opened = secrets::Decrypt(kKey40);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_DecryptPlain40);

}  // namespace

BENCHMARK_MAIN();
