#include "cmd/quellet/audio.h"

#include <cstring>

namespace quellet {

std::vector<std::uint8_t> downsample24kTo16k(std::span<const std::uint8_t> in) {
  const std::size_t n = in.size() / 2;  // whole samples; an odd byte is dropped
  // Of every three samples (i % 3 == 0, 1, 2) the first two are kept.
  const std::size_t groups = n / 3, rest = n % 3;
  std::vector<std::uint8_t> out;
  out.reserve(4 * n / 3 + 4);  // always enough: no reallocation below
  out.resize(4 * groups + 2 * rest);
  const std::uint8_t* src = in.data();
  std::uint8_t* dst = out.data();
  for (std::size_t g = 0; g < groups; ++g, src += 6, dst += 4) std::memcpy(dst, src, 4);
  if (rest > 0) std::memcpy(dst, src, 2 * rest);
  return out;
}

}  // namespace quellet
