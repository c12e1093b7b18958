// Child processes of the fault tests: mirasol runs with a chosen environment
// and its output in files, so a test can kill it at any moment and still read
// what it wrote; and commands that must run as the server's own user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/proc/child.h"

namespace fault {

using Env = std::map<std::string, std::string>;

struct Outcome {
  bool exited = false;    // ended by itself (status is its exit status)
  int status = -1;        // exit status, or -1
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // still running at the bound: killed by waitFor
  std::string out, err;
};

// One run of the mirasol binary. The test's own environment is passed on
// (libpq's PG* defaults among it) except mirasol's variables, which come
// only from `env`.
class Mirasol {
 public:
  // The child is killed and its output files removed with the object.
  explicit Mirasol(const Env& env);

  bool started() const { return child_.started(); }
  // False once the child has ended (it is reaped then; waitFor reports it).
  bool running() { return child_.alive(); }
  void kill(int sig) { child_.kill(sig); }
  // Waits for the end; past `bound` the child is killed with SIGKILL and the
  // outcome says timedOut.
  Outcome waitFor(std::chrono::milliseconds bound);
  std::string errSoFar() const { return child_.err(); }

 private:
  proctest::Child child_;
};

// The environment of a mirasol run against `dsn` with test credentials.
Env mirasolEnv(const std::string& dsn);

// Runs `argv` to its end with output to `logPath` (appended), as the user
// `runAs` when given (the test command runs as root, and the server refuses
// to run as root). Returns the exit status, or -1.
int runCommand(const std::vector<std::string>& argv, const std::string& logPath,
               const std::optional<std::pair<uid_t, gid_t>>& runAs);

// Polls `sql` on `dsn`, each time over a fresh connection, until its first
// column is `want` (30 s at most).
bool eventually(const std::string& dsn, const std::string& sql, const std::string& want);

}  // namespace fault
