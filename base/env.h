// Environment reading: an unset variable and an empty one are the same, and
// values are returned exactly as they stand (no trimming).
//
// The libraries take their settings as values; the programs' mains read the
// environment, once, through these functions.
#pragma once

#include <cstdint>
#include <string>

namespace base {

std::string getenv(const std::string& name);

// The environment variable `key` as a plain base-10 integer above 0 (optional
// sign, digits only, within 64 bits); `def` when unset, empty, malformed, zero
// or negative.
std::int64_t envInt(const std::string& key, std::int64_t def);

}  // namespace base
