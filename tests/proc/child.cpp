/*
 * Runs a program as a child process with a chosen environment and with stdout and stderr in
 * temporary files. The environment helpers and measured prepare what the Child constructor spawns.
 * alive, wait and the destructor collect the child's end through reap, which stores the raw
 * figures that status turns into a Status. Once reaped_ is set, the pid is no longer signalled or
 * waited for.
 */
#include "tests/proc/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace proctest {
namespace {

const char* const sanitizerVars[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"};

bool isSanitizerVar(const std::string& entry) {
  for (const char* name : sanitizerVars) {
    if (entry.rfind(std::string(name) + "=", 0) == 0) return true;
  }
  return false;
}

bool dropped(const std::string& entry, const std::vector<std::string>& drop) {
  for (const auto& name : drop) {
    if (!name.empty() && name.back() == '*') {
      // A lone * leaves an empty prefix, which matches every variable.
      if (entry.rfind(name.substr(0, name.size() - 1), 0) == 0) return true;
    } else if (entry.rfind(name + "=", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::string slurp(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The pointers reach into v's strings, so v must outlive the result and stay unchanged. The
// closing null ends the array, as argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Sends `sig` to `pid` and to every process below it, the deepest first: a
// wrapper such as measured()'s GNU time dies of a SIGKILL without passing it
// on, and the program it runs would be left behind, reparented out of reach.
void signalTree(pid_t pid, int sig) {
  // The kernel lists children per thread, so each task directory is read. The error code lets the
  // walk stop without an exception when the process is already gone.
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream children(it->path() / "children");
    pid_t kid = 0;
    while (children >> kid) signalTree(kid, sig);
  }
  ::kill(pid, sig);
}

}  // namespace

std::vector<std::string> inheritEnv(const std::vector<std::string>& drop, const Vars& add) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // Names in add are left out here, sanitizer options included, so that the added value is the
    // only one: PROCTEST_KEEP=3 with an added "new" yields just PROCTEST_KEEP=new.
    if (add.count(v.substr(0, v.find('='))) != 0) continue;
    if (isSanitizerVar(v) || !dropped(v, drop)) vars.push_back(v);
  }
  for (const auto& [k, v] : add) vars.push_back(k + "=" + v);
  return vars;
}

std::vector<std::string> freshEnv(const Vars& add) {
  std::vector<std::string> vars;
  for (const auto& [k, v] : add) vars.push_back(k + "=" + v);
  for (const char* name : sanitizerVars) {
    if (add.count(name) != 0) continue;
    if (const char* v = std::getenv(name)) vars.push_back(std::string(name) + "=" + v);
  }
  return vars;
}

std::vector<std::string> measured(const std::vector<std::string>& argv, const std::string& peakFile,
                                  long long addressSpaceBytes) {
  // -q keeps time from writing a line about a failed program ahead of the figure, which peakKiB
  // could not parse. prlimit sits beneath time, so the limit binds the program and not time
  // itself.
  std::vector<std::string> out = {"/usr/bin/time", "-q", "-f", "%M", "-o", peakFile};
  if (addressSpaceBytes > 0) {
    out.insert(out.end(), {"/usr/bin/prlimit", "--as=" + std::to_string(addressSpaceBytes), "--"});
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

long peakKiB(const std::string& peakFile) {
  std::ifstream f(peakFile);
  long k = -1;
  if (!(f >> k)) return -1;
  return k;
}

std::string withoutSlowStatementReports(std::string_view text) {
  constexpr std::string_view prefix = "[orm] slow statement, ";
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Takes the newline along; a last line without one is taken whole, so each pass shortens text
    // and the loop ends.
    const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with(prefix)) out += line;
    text.remove_prefix(line.size());
  }
  return out;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
  if (argv.empty()) return;
  char outTmpl[] = "/tmp/proctest-out-XXXXXX", errTmpl[] = "/tmp/proctest-err-XXXXXX";
  const int outFd = ::mkstemp(outTmpl), errFd = ::mkstemp(errTmpl);
  // Recorded before the spawn, so the destructor removes the files even when no program starts.
  if (outFd >= 0) outPath_ = outTmpl;
  if (errFd >= 0) errPath_ = errTmpl;
  if (outFd >= 0 && errFd >= 0) {
    std::vector<std::string> args = argv, vars = env;
    auto argp = pointers(args);
    auto envp = pointers(vars);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_adddup2(&fa, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, errFd, STDERR_FILENO);
    // After a failure pid_ would hold an unspecified value; -1 makes started() false and keeps
    // kill and wait off it.
    if (posix_spawn(&pid_, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      rawStatus_(other.rawStatus_),
      maxRssKiB_(other.maxRssKiB_),
      outPath_(std::move(other.outPath_)),
      errPath_(std::move(other.errPath_)) {
  // Without this the moved-from object would kill the child and unlink its files when destroyed.
  other.pid_ = -1;
  other.outPath_.clear();
  other.errPath_.clear();
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    signalTree(pid_, SIGKILL);
    reap(0);
  }
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

bool Child::reap(int options) {
  struct rusage ru {};
  pid_t r = 0;
  do {
    r = ::wait4(pid_, &rawStatus_, options, &ru);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    // A reaped pid may be given to another process, so callers test this flag before signalling.
    reaped_ = true;
    maxRssKiB_ = ru.ru_maxrss;
  }
  return reaped_;
}

bool Child::alive() {
  if (pid_ <= 0 || reaped_) return false;
  return !reap(WNOHANG);
}

void Child::kill(int sig) {
  if (pid_ > 0 && !reaped_) signalTree(pid_, sig);
}

Status Child::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return {};
  bool timedOut = false;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (alive()) {
    // Checked after alive(), so a child that has already ended is reported as it ended, even with
    // a bound of 0.
    if (std::chrono::steady_clock::now() >= until) {
      timedOut = true;
      signalTree(pid_, SIGKILL);
      reap(0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Status s = status();
  s.timedOut = timedOut;
  return s;
}

Status Child::status() const {
  Status s;
  if (!reaped_) return s;
  // Exit 7 gives exited with code 7; death by SIGKILL gives signal 9, with exited false and code
  // still -1.
  if (WIFEXITED(rawStatus_)) {
    s.exited = true;
    s.code = WEXITSTATUS(rawStatus_);
  } else if (WIFSIGNALED(rawStatus_)) {
    s.signal = WTERMSIG(rawStatus_);
  }
  s.maxRssKiB = maxRssKiB_;
  return s;
}

// Reads the whole file afresh on each call, so it also works while the child is still writing.
std::string Child::out() const { return slurp(outPath_); }
std::string Child::err() const { return slurp(errPath_); }

}  // namespace proctest
