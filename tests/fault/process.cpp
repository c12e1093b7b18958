#include "tests/fault/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fault {
namespace {

const char* const ownVars[] = {"POSTGRES_DSN",         "VOLC_API_KEY",      "VOLC_ASR_RESOURCE_ID",
                               "VOLC_TTS_RESOURCE_ID", "VOLC_TTS_VOICE",    "VELMORAX_SECRET_KEY",
                               "DB_MAX_OPEN_CONNS",    "DB_MAX_IDLE_CONNS", "ALLOW_LEGACY_SCHEMA_MIGRATION"};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> childEnv(const Env& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    bool own = false;
    for (const char* name : ownVars) own = own || v.rfind(std::string(name) + "=", 0) == 0;
    if (!own) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  return vars;
}

}  // namespace

Env mirasolEnv(const std::string& dsn) {
  return {{"POSTGRES_DSN", dsn}, {"VOLC_API_KEY", "sk-fault-test"}, {"VELMORAX_SECRET_KEY", "fault-test-passphrase"}};
}

Mirasol::Mirasol(const Env& env) {
  std::vector<std::string> vars = childEnv(env);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  char outTmpl[] = "/tmp/fault-mirasol-out-XXXXXX", errTmpl[] = "/tmp/fault-mirasol-err-XXXXXX";
  const int outFd = mkstemp(outTmpl), errFd = mkstemp(errTmpl);
  outPath_ = outTmpl;
  errPath_ = errTmpl;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  char* argv[] = {const_cast<char*>(MIRASOL_BIN), nullptr};
  if (outFd < 0 || errFd < 0 || posix_spawn(&pid_, MIRASOL_BIN, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

Mirasol::Mirasol(Mirasol&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      rawStatus_(other.rawStatus_),
      outPath_(std::move(other.outPath_)),
      errPath_(std::move(other.errPath_)) {
  other.pid_ = -1;
  other.outPath_.clear();
  other.errPath_.clear();
}

Mirasol::~Mirasol() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!outPath_.empty()) unlink(outPath_.c_str());
  if (!errPath_.empty()) unlink(errPath_.c_str());
}

void Mirasol::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Mirasol::errSoFar() const { return slurp(errPath_); }

bool Mirasol::running() {
  if (pid_ <= 0 || reaped_) return false;
  if (::waitpid(pid_, &rawStatus_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

Outcome Mirasol::waitFor(std::chrono::milliseconds bound) {
  Outcome o;
  if (pid_ <= 0) return o;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) {
      o.timedOut = true;
      ::kill(pid_, SIGKILL);
      if (::waitpid(pid_, &rawStatus_, 0) == pid_) reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!reaped_) return o;
  if (WIFEXITED(rawStatus_)) {
    o.exited = true;
    o.status = WEXITSTATUS(rawStatus_);
  } else if (WIFSIGNALED(rawStatus_)) {
    o.signal = WTERMSIG(rawStatus_);
  }
  o.out = slurp(outPath_);
  o.err = slurp(errPath_);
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

}  // namespace fault
