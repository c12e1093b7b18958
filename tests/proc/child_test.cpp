// proctest::Child against /bin/sh: the environment it gets, output kept
// across a kill, the bound of wait, the clean-up of the destructor, and a
// program run under the measured() wrapper.
#include "tests/proc/child.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace proctest {
namespace {

using namespace std::chrono_literals;

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(ProcEnv, InheritDropsNamesAndPrefixesButKeepsSanitizerOptions) {
  ::setenv("PROCTEST_A", "1", 1);
  ::setenv("PROCTEST_PFX_B", "2", 1);
  ::setenv("PROCTEST_KEEP", "3", 1);
  ::setenv("LSAN_OPTIONS", "verbosity=0", 1);
  const auto env = inheritEnv({"PROCTEST_A", "PROCTEST_PFX_*", "LSAN_OPTIONS", "PROCTEST_KEEP"},
                              {{"PROCTEST_KEEP", "new"}, {"PROCTEST_NEW", "x"}});
  EXPECT_FALSE(has(env, "PROCTEST_A=1"));
  EXPECT_FALSE(has(env, "PROCTEST_PFX_B=2"));
  EXPECT_FALSE(has(env, "PROCTEST_KEEP=3"));
  EXPECT_TRUE(has(env, "PROCTEST_KEEP=new"));
  EXPECT_TRUE(has(env, "PROCTEST_NEW=x"));
  EXPECT_TRUE(has(env, "LSAN_OPTIONS=verbosity=0"));

  const auto fresh = freshEnv({{"ONLY", "this"}});
  EXPECT_TRUE(has(fresh, "ONLY=this"));
  EXPECT_TRUE(has(fresh, "LSAN_OPTIONS=verbosity=0"));
  EXPECT_FALSE(has(fresh, "PROCTEST_KEEP=3"));
}

TEST(ProcChild, RunsWithTheGivenEnvironmentAndDirectoryAndReportsTheExit) {
  const auto dir = std::filesystem::temp_directory_path();
  Child c({"/bin/sh", "-c", "echo \"$GREETING\"; pwd; echo oops >&2; exit 7"}, freshEnv({{"GREETING", "hi"}}),
          dir.string());
  ASSERT_TRUE(c.started());
  const Status s = c.wait(30s);
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 7);
  EXPECT_FALSE(s.timedOut);
  EXPECT_EQ(c.out(), "hi\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(c.err(), "oops\n");
  EXPECT_FALSE(c.alive());
}

TEST(ProcChild, OutputSurvivesAKillAndTheBoundEndsAHang) {
  Child c({"/bin/sh", "-c", "echo started; exec sleep 600"}, freshEnv({}));
  ASSERT_TRUE(c.started());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (c.out().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(c.alive());
  const Status s = c.wait(50ms);
  EXPECT_TRUE(s.timedOut);
  EXPECT_FALSE(s.exited);
  EXPECT_EQ(s.signal, SIGKILL);
  EXPECT_EQ(c.out(), "started\n");

  Child never({"/nonexistent/program"}, freshEnv({}));
  EXPECT_FALSE(never.wait(1s).exited);
}

TEST(ProcChild, DestructorKillsAndReapsARunningChildAndRemovesItsFiles) {
  pid_t pid = -1;
  std::filesystem::path outPath;
  {
    Child c({"/bin/sh", "-c", "exec sleep 600"}, freshEnv({}));
    ASSERT_TRUE(c.started());
    pid = c.pid();
    const std::string fd1 = "/proc/" + std::to_string(pid) + "/fd/1";
    std::error_code ec;
    outPath = std::filesystem::read_symlink(fd1, ec);
    ASSERT_FALSE(ec);
    ASSERT_TRUE(std::filesystem::exists(outPath));
    Child moved(std::move(c));
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped: no zombie of ours is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(std::filesystem::exists(outPath));
}

// The wrapper passes the program's end on as its own and writes the
// program's peak; a bound or a kill ends the program under it, not only the
// wrapper.
TEST(ProcChild, MeasuredRunReportsTheProgramAndIsEndedWhole) {
  const auto dir = std::filesystem::temp_directory_path() / ("proctest-measured-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string peak = (dir / "peak").string();
  struct Case {
    const char* script;
    long long addressSpace;
    int code;
  };
  const Case cases[] = {
      {"exit 5", 0, 5},
      {"exit 0", 1LL << 30, 0},
      {"kill -TERM $$", 0, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove(peak);
    Child child(measured({"/bin/sh", "-c", c.script}, peak, c.addressSpace), freshEnv({}));
    const Status s = child.wait(30s);
    EXPECT_TRUE(s.exited);
    EXPECT_EQ(s.code, c.code);
    EXPECT_GT(peakKiB(peak), 0);
  }
  EXPECT_EQ(peakKiB((dir / "none").string()), -1);

  // The program's end is watched through a pidfd, which turns readable when
  // the program exits, whichever process reaps it: the wrapper, if it is
  // still alive when the program dies, or init once the wrapper is gone.
  const std::string pidFile = (dir / "pid").string();
  Child hung(measured({"/bin/sh", "-c", "echo $$ > " + pidFile + "; exec sleep 30"}, peak), freshEnv({}));
  ASSERT_TRUE(hung.started());
  pid_t program = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (program <= 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    std::ifstream(pidFile) >> program;
  }
  ASSERT_GT(program, 0);
  // The program is sleeping, so the pid is still its own.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  EXPECT_TRUE(hung.wait(50ms).timedOut);
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 30'000), 1) << "the program outlived the kill of its wrapper";
  ::close(pidfd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace proctest
