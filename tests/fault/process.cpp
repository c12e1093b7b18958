#include "tests/fault/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <thread>

#include "tests/pg/pgtest.h"

extern char** environ;

namespace fault {
namespace {

const char* const kOwnVars[] = {"POSTGRES_DSN",         "VOLC_API_KEY",      "VOLC_ASR_RESOURCE_ID",
                                "VOLC_TTS_RESOURCE_ID", "VOLC_TTS_VOICE",    "VELMORAX_SECRET_KEY",
                                "DB_MAX_OPEN_CONNS",    "DB_MAX_IDLE_CONNS", "ALLOW_LEGACY_SCHEMA_MIGRATION",
                                "DB_STATEMENT_TIMEOUT", "PGCONNECT_TIMEOUT"};

}  // namespace

Env mirasolEnv(const std::string& dsn) {
  return {{"POSTGRES_DSN", dsn}, {"VOLC_API_KEY", "sk-fault-test"}, {"VELMORAX_SECRET_KEY", "fault-test-passphrase"}};
}

Mirasol::Mirasol(const Env& env)
    : child_({MIRASOL_BIN}, proctest::inheritEnv({std::begin(kOwnVars), std::end(kOwnVars)}, env)) {}

Outcome Mirasol::waitFor(std::chrono::milliseconds bound) {
  Outcome o;
  if (!child_.started()) return o;
  const proctest::Status s = child_.wait(bound);
  o.exited = s.exited;
  o.status = s.code;
  o.signal = s.signal;
  o.timedOut = s.timedOut;
  o.out = child_.out();
  o.err = child_.err();
  return o;
}

int runCommand(const std::vector<std::string>& argv, const std::string& logPath,
               const std::optional<std::pair<uid_t, gid_t>>& runAs) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return -1;
  if (runAs && fchown(logFd, runAs->first, runAs->second) != 0) {
    close(logFd);
    return -1;
  }
  // fork rather than posix_spawn: the child drops to another user first.
  // Between fork and exec only async-signal-safe calls.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(logFd, 1);
    dup2(logFd, 2);
    if (runAs && (setgid(runAs->second) != 0 || setuid(runAs->first) != 0)) _exit(126);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  close(logFd);
  if (pid < 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

bool eventually(const std::string& dsn, const std::string& sql, const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto r = pgtest::runOn(dsn, sql);
    if (r && r->scalar() == db::Value(want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace fault
