// A PostgreSQL server of one test's own, for faults that would break the
// shared test server (a restart): a fresh cluster in a temporary directory,
// reachable only over a Unix socket in that directory, so no port is shared
// with anything else. As root the cluster runs as the "postgres" user. The
// tools are those in $VELMORAX_PG_BINDIR when it is set, so the server is of
// the version under test; else those that pg_config names.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace fault {

class PrivateServer {
 public:
  // initdb and start; fails with the tools' output when either fails.
  static base::Result<std::unique_ptr<PrivateServer>> start();
  ~PrivateServer();  // stops the server (immediate) and removes the directory

  // A connection string to its "postgres" database (trust authentication).
  std::string dsn() const;
  // The directory of its Unix socket (libpq's host) and its user.
  std::string socketDir() const { return dir_; }
  static std::string user();
  // What the server has written to its log so far.
  std::string serverLog() const;
  // pg_ctl restart -m fast: ends every session, then accepts connections again.
  base::Status restart();
  // Sends `sig` to the postmaster and every process it started (SIGSTOP: a
  // server that stops answering but keeps its sockets; SIGCONT resumes it).
  base::Status signalAll(int sig);

 private:
  PrivateServer() = default;
  base::Status pgCtl(const std::string& action, const std::string& mode);

  std::string bindir_, dir_;
  std::optional<std::pair<uid_t, gid_t>> runAs_;
  bool running_ = false;
};

}  // namespace fault
