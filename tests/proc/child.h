// A child process for tests: a program run with a complete environment, an
// optional working directory, and its stdout and stderr in temp files, so a
// test can kill it at any moment and still read what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace proctest {

using Vars = std::map<std::string, std::string>;

// The current environment without the variables named in `drop` (a name
// ending in '*' drops every variable with that prefix), then `add`. The
// sanitizer options (ASAN_, UBSAN_, TSAN_, LSAN_OPTIONS) are always kept.
std::vector<std::string> inheritEnv(const std::vector<std::string>& drop, const Vars& add = {});

// Only `add`, plus the sanitizer options of the current environment.
std::vector<std::string> freshEnv(const Vars& add);

// True in a build with a sanitizer (ASan, TSan; UBSan where the compiler
// marks it, which clang does and g++ does not: this tree builds UBSan only
// beside ASan). Such a build reserves address space of its own and runs
// slower: the process tests then leave their children's address space
// unbounded and allow them more time and memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// True in a ThreadSanitizer build, which runs a process that moves tens of
// megabytes many times slower than the others do.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitized = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitized = false;
#endif

// `argv` wrapped so that the program's own peak resident memory is measured
// and, when addressSpaceBytes > 0, its address space bounded: GNU time
// (which writes the peak in KiB to `peakFile`) runs prlimit --as, which runs
// the program. The exit status is the program's (128 + N for signal N).
// Status::maxRssKiB is no use for this: a spawned child starts its count at
// the peak of the process that spawned it (the test, with its in-process
// servers).
std::vector<std::string> measured(const std::vector<std::string>& argv, const std::string& peakFile,
                                  long long addressSpaceBytes = 0);
// The figure measured() wrote; -1 when there is none.
long peakKiB(const std::string& peakFile);

// A tool's standard output without mirasol's slow-statement reports
// ("[orm] slow statement, …" lines): whether a statement passes the
// threshold depends on how loaded the machine is, not on the tool.
std::string withoutSlowStatementReports(std::string_view out);

struct Status {
  bool exited = false;    // ended by itself; code is its exit status
  int code = -1;          // exit status, or -1
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // still running at wait's bound: killed then
  long maxRssKiB = 0;     // peak resident memory of the child
};

class Child {
 public:
  // Starts argv[0] (a path) with `env` as its whole environment, in `cwd`
  // when given. started() says whether it began.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd = {});
  ~Child();  // kills and reaps a child still running, removes the output files
  Child(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child& operator=(Child&&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then; wait reports it).
  bool alive();
  // Signals the child and every process below it (the program under a
  // measured() wrapper too); the destructor and wait's bound kill that way.
  void kill(int sig = SIGKILL);
  // Waits for the end; past `bound` the child is killed with SIGKILL and
  // the status says timedOut. A child that never started gives {}.
  Status wait(std::chrono::milliseconds bound);

  // What the child wrote so far (all of it once it has ended).
  std::string out() const;
  std::string err() const;

 private:
  bool reap(int options);
  Status status() const;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int rawStatus_ = 0;
  long maxRssKiB_ = 0;
  std::string outPath_, errPath_;
};

}  // namespace proctest
