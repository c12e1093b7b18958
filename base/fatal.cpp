#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = "❌ ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace base
