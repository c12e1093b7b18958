/*
 * Ends the process with one marked line, and routes failed writes to standard output into that
 * same exit.
 */
#include "base/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mask.h"
#include "base/quote.h"

namespace base {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = "❌ ";
  line.append(escapeControls(maskSealed(message)));  // always exactly one line
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // _Exit skips the usual stdio cleanup, hence the explicit flushes above.
  std::_Exit(1);
}

namespace {

[[noreturn]] void stdoutFailed(int err) {
  std::string message = "写标准输出失败：";
  message.append(err != 0 ? std::strerror(err) : "short write");
  fatal(message);
}

}  // namespace

void writeStdout(std::string_view text) {
  // Cleared so that an older error is not reported; if it stays 0, the message says "short write".
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) stdoutFailed(errno);
}

void flushStdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) stdoutFailed(errno);
}

}  // namespace base
