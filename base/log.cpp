#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/mask.h"
#include "base/mutex.h"
#include "base/quote.h"

namespace base {
namespace {
// The sink and its lock live together in one function-local static, so the
// analysis can see which lock guards the sink.
struct Sink {
  Mutex mu;
  std::function<void(std::string_view)> fn GUARDED_BY(mu);
};
Sink& sink() {
  static Sink s;
  return s;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

std::string logPrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void logLine(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // Sealed texts masked first, then one line whatever the message holds.
  const std::string m = escapeControls(maskSealed(message));
  {
    Sink& s = sink();
    MutexLock lock(s.mu);
    if (s.fn) {
      s.fn(m);
      return;
    }
  }
  std::string line = logPrefix(std::time(nullptr));
  line.append(m);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void setLogSinkForTesting(std::function<void(std::string_view)> s) {
  Sink& target = sink();
  MutexLock lock(target.mu);
  target.fn = std::move(s);
}

}  // namespace base
