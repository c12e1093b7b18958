// The WAV file and the atomic write of the report, on a real file system.
#include "cmd/quellet/file_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellet {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The expected bytes are written out by hand, so a wrong byte order or field width in wavHeader
// shows: 24000 is 0x5DC0, stored as C0 5D, and 48000 is 0xBB80, stored as 80 BB.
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

// A fresh directory per test, removed with what it holds.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quellet-files-XXXXXX";
    // mkdtemp fills in the X's in place, so the template is a writable array and is copied to dir_
    // only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static Bytes readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  // A set, because directory iteration has no fixed order; comparing it whole exposes a leftover
  // temporary file.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

using WAVFile = TempDir;
using AtomicFile = TempDir;

// The old file holds 500 bytes and the new one 54, so any remains of the old would lengthen what
// is read back.
TEST_F(WAVFile, TruncatesAndWritesHeaderThenPCMWithMode0666UnderUmask) {
  auto path = dir_ / "out.wav";
  { std::ofstream(path) << std::string(500, 'x'); }  // a longer old file
  ::mode_t old = ::umask(022);
  const Bytes pcm = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto st = writeWAV(path.string(), pcm, 24000);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();

  Bytes want = wavHeader(10, 24000);
  want.insert(want.end(), pcm.begin(), pcm.end());
  EXPECT_EQ(readAll(path), want);

  // Nothing stands at this path yet, and with no samples the file is just the 44-byte header.
  auto fresh = dir_ / "fresh.wav";
  // The umask belongs to the whole process: it is pinned so that 0666 gives 0644 here, then put
  // back for later tests.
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
  fs::create_directory(path);
  auto st = writeWAV(path.string(), Bytes{0, 1, 2, 3}, 24000);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr(path.string()));
  // The path itself lacks this word, so it can only come from the system's text for EISDIR.
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("directory"));
}

TEST_F(AtomicFile, ReplacesTheFileOrLeavesItAsItWas) {
  const fs::path file = dir_ / "quellet.prom";
  ASSERT_TRUE(writeFileAtomically(file.string(), "first\n"));
  ASSERT_TRUE(writeFileAtomically(file.string(), "second\n"));
  const Bytes written = readAll(file);
  EXPECT_EQ(std::string(written.begin(), written.end()), "second\n");
  EXPECT_EQ(names(), std::set<std::string>{"quellet.prom"});  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The umask is not set in this test: fchmod gives 0644 whatever it is.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  struct Case {
    const char* name;
    fs::path path;
    const char* error;
  };
  fs::create_directory(dir_ / "taken");
  // The two cases fail at opposite ends: without a parent directory no temporary file can be made,
  // while over a directory the work succeeds up to the rename, so there is a temporary file to
  // remove.
  const Case cases[] = {
      {"directory missing", dir_ / "missing" / "r.json", "create "},
      {"a directory stands at the path", dir_ / "taken", "rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = writeFileAtomically(c.path.string(), "x");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
  }
  EXPECT_EQ(names(), (std::set<std::string>{"quellet.prom", "taken"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "taken"));
}

}  // namespace
}  // namespace quellet
