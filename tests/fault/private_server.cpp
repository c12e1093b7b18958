#include "tests/fault/private_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "tests/fault/process.h"

namespace fault {
namespace {

constexpr const char* kSuperuser = "fault_su";

// The server tools: $VELMORAX_PG_BINDIR when set (the server version under
// test), else those of the installed server.
std::string bindir() {
  if (const char* env = std::getenv("VELMORAX_PG_BINDIR"); env && *env) return env;
  std::string out;
  if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string tail(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

base::Result<std::unique_ptr<PrivateServer>> PrivateServer::start() {
  std::unique_ptr<PrivateServer> s(new PrivateServer());
  s->bindir_ = bindir();
  if (s->bindir_.empty()) return base::fail("private server: pg_config --bindir gave nothing");
  char tmpl[] = "/tmp/fault-pg-XXXXXX";
  if (!mkdtemp(tmpl)) return base::fail("private server: mkdtemp failed");
  s->dir_ = tmpl;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (!pw) return base::fail("private server: running as root and there is no postgres user");
    s->runAs_ = std::make_pair(pw->pw_uid, pw->pw_gid);
    if (chown(s->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return base::fail("private server: chown failed");
  }
  const std::string log = s->dir_ + "/tools.log";
  if (runCommand({s->bindir_ + "/initdb", "-D", s->dir_ + "/data", "-U", kSuperuser, "-A", "trust", "--locale=C", "-E",
                  "UTF8", "--no-sync"},
                 log, s->runAs_) != 0) {
    return base::fail("private server: initdb failed:\n" + tail(log));
  }
  {
    // Settings in the file win over the PG* environment of the shared server.
    std::ofstream conf(s->dir_ + "/data/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\nport = 5432\nunix_socket_directories = '" << s->dir_
         << "'\nfsync = off\nmax_connections = 50\n";
  }
  if (auto st = s->pgCtl("start", ""); !st) return base::fail(st.error());
  s->running_ = true;
  return s;
}

base::Status PrivateServer::pgCtl(const std::string& action, const std::string& mode) {
  const std::string log = dir_ + "/tools.log";
  std::vector<std::string> argv = {bindir_ + "/pg_ctl", action, "-D", dir_ + "/data", "-w", "-t", "60", "-l",
                                   dir_ + "/server.log"};
  if (!mode.empty()) {
    argv.emplace_back("-m");
    argv.push_back(mode);
  }
  if (runCommand(argv, log, runAs_) != 0) {
    return base::fail("private server: pg_ctl " + action + " failed:\n" + tail(log) + "\nserver log:\n" +
                      tail(dir_ + "/server.log"));
  }
  return {};
}

std::string PrivateServer::dsn() const { return "host=" + dir_ + " port=5432 user=" + kSuperuser + " dbname=postgres"; }

std::string PrivateServer::user() { return kSuperuser; }

std::string PrivateServer::serverLog() const {
  std::ifstream f(dir_ + "/server.log");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

base::Status PrivateServer::restart() { return pgCtl("restart", "fast"); }

base::Status PrivateServer::signalAll(int sig) {
  std::ifstream pidFile(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return base::fail("private server: no postmaster.pid");
  std::vector<pid_t> pids = {postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == postmaster) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  for (pid_t p : pids) {
    // A backend may have ended since the scan.
    if (::kill(p, sig) != 0 && errno != ESRCH) return base::fail("private server: kill failed");
  }
  return {};
}

PrivateServer::~PrivateServer() {
  if (running_) (void)pgCtl("stop", "immediate");
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace fault
