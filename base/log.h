// The process logger: one line per message on standard error, prefixed with
// the local date and time as "2006/01/02 15:04:05 ".
//
// Each message is written with a single write(2), so lines from concurrent
// threads or processes sharing the stream never interleave.
// Thread safety: safe from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Writes `message` as one log line (a trailing newline is added unless
// present), with every sealed text masked (base/mask.h); any other control
// character in it is escaped (escapeControls).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The prefix for the given moment (exposed for tests): "YYYY/MM/DD hh:mm:ss ".
std::string logPrefix(std::time_t when);

// Test hook: while set, log lines (without prefix and newline) go to `sink`
// instead of standard error. Pass an empty function to restore.
void setLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace base
