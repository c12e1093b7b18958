// Down-sampling, on bytes.
#include "cmd/quellet/audio.h"

#include <gtest/gtest.h>

namespace quellet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// n bytes where byte i holds i (mod 256), so each sample is recognisable.
Bytes ramp(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Downsample, KeepsTwoOfEveryThreeSamples) {
  struct Case {
    std::size_t inBytes;
    Bytes want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {5, {0, 1, 2, 3}},        // samples 0 and 1; the odd byte is dropped
      {7, {0, 1, 2, 3}},        // sample 2 is the dropped one
      {8, {0, 1, 2, 3, 6, 7}},  // samples 0, 1 and 3
      {12, {0, 1, 2, 3, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inBytes);
    EXPECT_EQ(downsample24kTo16k(ramp(c.inBytes)), c.want);
  }
}

TEST(Downsample, OneSecondOfAudio) {
  // 24,000 samples whose value is their index.
  Bytes in(48000);
  for (std::size_t i = 0; i < 24000; ++i) {
    in[2 * i] = static_cast<std::uint8_t>(i);
    in[2 * i + 1] = static_cast<std::uint8_t>(i >> 8);
  }
  Bytes out = downsample24kTo16k(in);
  ASSERT_EQ(out.size(), 32000u);
  for (std::size_t k = 0; k < 16000; ++k) {
    std::size_t src = (k / 2) * 3 + k % 2;  // k-th kept input sample
    unsigned got = out[2 * k] | (out[2 * k + 1] << 8);
    ASSERT_EQ(got, src & 0xFFFF) << "output sample " << k;
  }
}

}  // namespace
}  // namespace quellet
