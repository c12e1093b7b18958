// Environment reading: an unset variable and an empty one are the same, and
// values are returned exactly as they stand (no trimming).
#pragma once

#include <string>

namespace base {

std::string getenv(const std::string& name);

}  // namespace base
