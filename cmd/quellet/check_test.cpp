// Down-sampling and the WAV file, on bytes and on a real file system.
#include "cmd/quellet/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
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

TEST(WAV, HeaderFor10BytesAt24000) {
  const Bytes want = {
      'R',  'I',  'F', 'F', 46,  0,   0,   0,                 // RIFF size 36 + 10
      'W',  'A',  'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,  // format block
      1,    0,    1,   0,                                     // PCM, mono
      0xC0, 0x5D, 0,   0,                                     // 24000
      0x80, 0xBB, 0,   0,                                     // 48000 bytes/s
      2,    0,    16,  0,                                     // frame, bits
      'd',  'a',  't', 'a', 10,  0,   0,   0,
  };
  EXPECT_EQ(wavHeader(10, 24000), want);
}

class WAVFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellet-wav-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static Bytes readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir_;
};

TEST_F(WAVFile, TruncatesAndWritesHeaderThenPCMWithMode0666UnderUmask) {
  auto path = dir_ / "out.wav";
  { std::ofstream(path) << std::string(500, 'x'); }  // a longer old file
  ::mode_t old = ::umask(022);
  Bytes pcm = ramp(10);
  auto st = writeWAV(path.string(), pcm, 24000);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();

  Bytes want = wavHeader(10, 24000);
  want.insert(want.end(), pcm.begin(), pcm.end());
  EXPECT_EQ(readAll(path), want);

  auto fresh = dir_ / "fresh.wav";
  old = ::umask(022);
  ASSERT_TRUE(writeWAV(fresh.string(), {}, 16000));
  ::umask(old);
  struct stat sb {};
  ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  EXPECT_EQ(readAll(fresh), wavHeader(0, 16000));
}

TEST_F(WAVFile, DirectoryInTheWayIsAnError) {
  auto path = dir_ / "out_tts.wav";
  std::filesystem::create_directory(path);
  auto st = writeWAV(path.string(), ramp(4), 24000);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr(path.string()));
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("directory"));
}

}  // namespace
}  // namespace quellet
