#include "cmd/quellet/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quellet {
namespace {

void putLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
  out.insert(out.end(), tag, tag + 4);
}

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes all of `data` (a short write of a regular file is resumed).
base::Status writeAll(int fd, const std::string& path, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write", path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> downsample24kTo16k(std::span<const std::uint8_t> in) {
  const std::size_t n = in.size() / 2;
  std::vector<std::uint8_t> out;
  out.reserve(4 * n / 3 + 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 3 == 2) continue;
    out.push_back(in[2 * i]);
    out.push_back(in[2 * i + 1]);
  }
  return out;
}

std::vector<std::uint8_t> wavHeader(std::uint32_t pcmBytes, std::uint32_t rate) {
  std::vector<std::uint8_t> h;
  h.reserve(44);
  putTag(h, "RIFF");
  putLE(h, 36 + pcmBytes, 4);
  putTag(h, "WAVE");
  putTag(h, "fmt ");
  putLE(h, 16, 4);        // format block size
  putLE(h, 1, 2);         // uncompressed PCM
  putLE(h, 1, 2);         // channels
  putLE(h, rate, 4);      // samples per second
  putLE(h, rate * 2, 4);  // bytes per second
  putLE(h, 2, 2);         // bytes per sample frame
  putLE(h, 16, 2);        // bits per sample
  putTag(h, "data");
  putLE(h, pcmBytes, 4);
  return h;
}

base::Status writeWAV(const std::string& path, std::span<const std::uint8_t> pcm,
                      std::uint32_t rate) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(sysError("open", path, errno));
  auto header = wavHeader(static_cast<std::uint32_t>(pcm.size()), rate);
  base::Status st = writeAll(fd, path, header);
  if (st) st = writeAll(fd, path, pcm);
  ::close(fd);  // a close error is of no use to the caller
  return st;
}

}  // namespace quellet
