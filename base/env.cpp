#include "base/env.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace base {

std::string getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::int64_t envInt(const std::string& key, std::int64_t def) {
  const std::string v = getenv(key);
  if (v.empty()) return def;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return def;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  if (negative || magnitude == 0) return def;  // within 64 bits or not, not above 0
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return def;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace base
