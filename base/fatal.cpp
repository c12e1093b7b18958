#include "base/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/mask.h"

namespace base {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = "❌ ";
  line.append(maskSealed(message));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace base
