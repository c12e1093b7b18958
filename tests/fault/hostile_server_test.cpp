// mirasol against a hostile stand-in server (tests/pgstub): endless rows, an
// error or a FATAL of many MB, a notice flood before the connection is ready,
// a notice full of terminal escapes. Each run ends within its bound, under a
// memory bound, with one short line for the fault and nothing of the server's
// text raw on the terminal.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/pgstub/pgstub.h"
#include "tests/proc/child.h"

namespace fault {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoDatabase = "❌ 连不上数据库（检查 POSTGRES_DSN / 容器是否起）\n";
constexpr const char* kUnavailable = "[store] postgres 不可用，降级运行（不持久化）: ";

using proctest::kSanitized;

TEST(HostileServer, EveryRunEndsBoundedWithOneShortLine) {
  constexpr std::size_t kHuge = 64 << 20;
  using Startup = pgstub::Script::Startup;
  struct Case {
    const char* name;
    pgstub::Script script;
    const char* connectTimeout;  // seconds, in the DSN
    std::string line;            // on stderr, after the date
    double bound;                // seconds
    std::string orLine = {};     // or this line, when not empty
    long peakMiB = 64;           // the bound on the peak resident memory
  };
  constexpr std::size_t kLong = 1 << 20;
  const std::string cut = "…[截断，共 " + std::to_string(kLong) + " 字节]";
  // The connect and statement bounds of the cases that the byte bounds end
  // are far off (30 s), so that the byte bound comes first however slowly a
  // sanitized build reads; a broken byte bound then shows as the other
  // bound's line.
  const Case cases[] = {
      {"endless rows answering the connect ping",
       {Startup::Ready, 0, -1, 0},
       "30",
       std::string(kUnavailable) + "db: the statement's rows exceed 16777216 bytes",
       30},
      // The statement after the ping is the migration lock's.
      {"endless rows answering the lock statement",
       {Startup::Ready, 1, -1, 0},
       "10",
       "[store] 取迁移 advisory lock 失败，跳过加锁继续: db: the statement's rows exceed 16777216 bytes",
       30},
      // Stopped while it arrives, or read whole by libpq in one go (a few
      // copies of it) and then cut.
      {"a 64 MiB ErrorResponse answering the ping",
       {Startup::Ready, -1, 0, kHuge},
       "30",
       std::string(kUnavailable) + "db: the server sent more than 17825792 bytes for one statement",
       30,
       std::string(kUnavailable) + "ERROR: " + std::string(4096, 'e') + "…[截断，共 " + std::to_string(kHuge) +
           " 字节] (SQLSTATE XX000)",
       512},
      {"a 1 MiB ErrorResponse answering the ping",
       {Startup::Ready, -1, 0, kLong},
       "10",
       std::string(kUnavailable) + "ERROR: " + std::string(4096, 'e') + cut + " (SQLSTATE XX000)",
       10},
      // libpq itself refuses an error this long before authentication.
      {"a huge FATAL at startup", {Startup::HugeFatal, -1, -1, kHuge}, "10", kUnavailable, 10},
      // The connect bound is far off, so that the byte bound ends the run
      // however slowly a sanitized build reads the flood.
      {"a notice flood before ready",
       {Startup::NoticeFlood, -1, -1, 0},
       "30",
       std::string(kUnavailable) + "db: the server sent more than 17825792 bytes before the connection was ready",
       30},
      {"a notice full of escapes before ready",
       {Startup::EscapedNotice, -1, -1, 0},
       "10",
       "[store] postgres 迁移失败，降级运行: ",
       10},
  };
  const std::string peakFile =
      (std::filesystem::temp_directory_path() / ("hostile-peak-" + std::to_string(::getpid()))).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = pgstub::Server::start(c.script);
    ASSERT_TRUE(stub) << stub.error().message();
    const std::string dsn = (*stub)->dsn() + " connect_timeout=" + c.connectTimeout;
    std::filesystem::remove(peakFile);
    const auto t0 = Clock::now();
    proctest::Child child(proctest::measured({MIRASOL_BIN}, peakFile, kSanitized ? 0 : 1LL << 30),
                          proctest::inheritEnv({"POSTGRES_DSN", "DB_STATEMENT_TIMEOUT", "PGCONNECT_TIMEOUT",
                                                "DB_MAX_OPEN_CONNS", "DB_MAX_IDLE_CONNS"},
                                               {{"POSTGRES_DSN", dsn},
                                                {"VOLC_API_KEY", "sk-fault-test"},
                                                {"VELMORAX_SECRET_KEY", "fault-test-passphrase"},
                                                {"DB_STATEMENT_TIMEOUT", "30"}}));
    ASSERT_TRUE(child.started());
    const proctest::Status s = child.wait(std::chrono::seconds(60));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string err = child.err();
    ASSERT_FALSE(s.timedOut) << "still running after 60 s";
    EXPECT_EQ(s.code, 1) << err.substr(0, 2000);
    // Past its bound a run ends at once; a sanitized build needs longer to
    // read what came before the bound (64 MiB under TSan took 15 s).
    EXPECT_LT(took, c.bound + (kSanitized ? 30 : 5));
    if (c.orLine.empty()) {
      EXPECT_THAT(err, HasSubstr(c.line)) << err.substr(0, 2000);
    } else {
      EXPECT_THAT(err, ::testing::AnyOf(HasSubstr(c.line), HasSubstr(c.orLine))) << err.substr(0, 2000);
    }
    EXPECT_THAT(err, ::testing::EndsWith(kNoDatabase));
    EXPECT_LT(err.size(), 3 * 8192U);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find("enc:1:"), std::string::npos);
    const std::string out = child.out();
    EXPECT_LT(out.size(), 3 * 8192U);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    const long peak = proctest::peakKiB(peakFile);
    EXPECT_GT(peak, 0);
    if (!kSanitized) {
      EXPECT_LT(peak, c.peakMiB << 10) << "peak " << peak << " KiB";
    }
    std::printf("%s: %.2f s, peak %ld KiB\n", c.name, took, peak);
  }
  std::filesystem::remove(peakFile);
}

}  // namespace
}  // namespace fault
