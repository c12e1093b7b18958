#include "base/env.h"

#include <cstdlib>

namespace base {

std::string getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace base
