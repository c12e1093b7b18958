// What this build is: the version the project declares and the commit its
// tree was built from. The tools print both for --version.
#pragma once

#include <string_view>

namespace base {

// The project's version, as CMake declares it ("0.1.0").
std::string_view buildVersion();

// The commit, as a 12-digit short hash with "-dirty" appended when tracked
// files had changes; "unknown" when the tree is not a git checkout and the
// build was not told (VELMORAX_COMMIT).
std::string_view buildCommit();

}  // namespace base
