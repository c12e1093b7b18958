// The tools' way to stop: "❌ " + message + newline on standard error, then
// exit status 1 at once (standard output is flushed first; no destructors run,
// so background threads cannot hold the exit up). Sealed texts in the
// message are masked (base/mask.h), and the message is one line whatever it
// holds: its control characters are escaped (escapeControls).
#pragma once

#include <string_view>

namespace base {

[[noreturn]] void fatal(std::string_view message);

// Writes `text` to standard output (buffered); flushStdout() writes out what
// is buffered. A failed or short write of either is fatal:
// "写标准输出失败：<reason>".
void writeStdout(std::string_view text);
void flushStdout();

}  // namespace base
