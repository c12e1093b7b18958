// The tools' way to stop: "❌ " + message + newline on standard error, then
// exit status 1 at once (standard output is flushed first; no destructors run,
// so background threads cannot hold the exit up). Sealed texts in the
// message are masked (base/mask.h).
#pragma once

#include <string_view>

namespace base {

[[noreturn]] void fatal(std::string_view message);

}  // namespace base
