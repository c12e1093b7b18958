/*
 * Checks the environment readers against real variables and real files. The integer and file cases
 * are tables run through one loop, with the case named in the trace. File cases share a single
 * path in a fresh temporary directory, so each iteration replaces what the one before it left.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env_testutil.h"

namespace base {
namespace {

using testutil::ScopedEnv;

TEST(Env, UnsetAndEmptyAreTheSameAndNothingIsTrimmed) {
  ::unsetenv("VELMORAX_TEST_VAR");
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "");
  ::setenv("VELMORAX_TEST_VAR", "", 1);
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "");
  ::setenv("VELMORAX_TEST_VAR", "  a b \t", 1);
  EXPECT_EQ(getenv("VELMORAX_TEST_VAR"), "  a b \t");
}

TEST(EnvInt, OnlyPlainPositiveIntegersCount) {
  struct Case {
    const char* value;  // nullptr: unset
    std::int64_t want;
  };
  // The default is 25, a value no accepted case produces, so a rejected input cannot be mistaken
  // for a parsed one.
  const Case cases[] = {
      {nullptr, 25},
      {"", 25},
      {"0", 25},
      {"-1", 25},
      {"abc", 25},
      {" 8", 25},
      {"8 ", 25},
      {"8", 8},
      {"+8", 8},
      {"-0", 25},
      {"+", 25},
      {"-", 25},
      {"0x10", 25},
      {"1_000", 25},
      {"1e3", 25},
      {"3.0", 25},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 25},
      {"99999999999999999999", 25},
      {"+-8", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    ScopedEnv env("VELMORAX_TEST_INT", c.value);
    EXPECT_EQ(envInt("VELMORAX_TEST_INT", 25), c.want);
  }
}

// The limits of a credential file, and the file kinds that must not block;
// the everyday cases (value, newline, both set, missing, empty) are the
// tools' table in tests/package/credentials_test.cpp.
TEST(SecretEnv, FileLimitsAndKinds) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/velmorax-secretenv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / "secret").string();
  const std::string quoted = "\"" + path + "\"";
  const std::string atLimit(kSecretFileMaxBytes, 'k');
  struct Case {
    const char* name;
    // The word is a marker compared in the loop, so no regular file case can have it as content.
    std::string content;  // "FIFO": a named pipe without a writer
    std::string want;     // the value, or "error: " and the message
  };
  // The two oversized cases fail at different points: one extra "k" makes 65537 bytes, which the
  // read loop admits and the final size check refuses, while two line feeds make 65538, which the
  // loop itself refuses.
  const Case cases[] = {
      {"at the limit", atLimit, atLimit},
      {"at the limit with its newline", atLimit + "\n", atLimit},
      {"a byte over", atLimit + "k", "error: SECRET_TEST_FILE 的文件 " + quoted + " 超过 65536 字节"},
      {"over, newline and all", atLimit + "\n\n", "error: SECRET_TEST_FILE 的文件 " + quoted + " 超过 65536 字节"},
      {"a carriage return stays", "k\r\n", "k\r"},
      {"a FIFO is refused without blocking", "FIFO", "error: SECRET_TEST_FILE 的文件 " + quoted + " 不是普通文件"},
  };
  // A value in this variable would clash with the file variable and turn each case into a conflict
  // error.
  ScopedEnv unsetVar("SECRET_TEST", nullptr);
  ScopedEnv file("SECRET_TEST_FILE", path.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before mkfifo, which fails if the path exists.
    std::filesystem::remove(path);
    if (c.content == "FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::ofstream(path, std::ios::binary) << c.content;
    }
    const auto got = secretEnv("SECRET_TEST");
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
  }
  // Without a credential name, $CREDENTIALS_DIRECTORY is not looked at.
  ScopedEnv noFile("SECRET_TEST_FILE", nullptr);
  ScopedEnv creds("CREDENTIALS_DIRECTORY", dir.c_str());
  // Were the empty name not skipped, the path would be the directory itself, and the call would
  // fail as not a regular file.
  EXPECT_EQ(secretEnv("SECRET_TEST").value(), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
