// The lines the tools print for their standard options, the same for both:
// --version on standard output, and the one line of a usage error on
// standard error (exit status 2).
#pragma once

#include <string>
#include <string_view>

namespace base {

// "<tool> <version> (commit <commit>)\n", from base/build_info.h.
std::string versionLine(std::string_view tool);

// "<tool>: <problem>（用法见 <tool> --help）\n". `problem` is the tool's own
// text; the argument it names must already be quoted (base::quote), since an
// argument can hold any bytes.
std::string usageErrorLine(std::string_view tool, std::string_view problem);

}  // namespace base
