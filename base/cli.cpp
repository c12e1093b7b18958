/*
 * Formats the version and usage-error lines as strings that already end in a newline; printing and
 * exiting are left to the caller.
 */
#include "base/cli.h"

#include <fmt/format.h>

#include "base/build_info.h"

namespace base {

std::string versionLine(std::string_view tool) {
  return fmt::format("{} {} (commit {})\n", tool, buildVersion(), buildCommit());
}

std::string usageErrorLine(std::string_view tool, std::string_view problem) {
  return fmt::format("{}: {}（用法见 {} --help）\n", tool, problem, tool);
}

}  // namespace base
