/*
 * Turns a report or a block of samples into a file on disk by way of a temporary sibling. Both
 * writers pass their bytes to replaceFile as a list of parts, the WAV one putting a freshly built
 * header before the caller's samples. replaceFile runs writeAll over the parts in order on one
 * descriptor and carries a single status through the later steps, so the first failure is what the
 * caller gets.
 */
#include "cmd/quellet/file_output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quellet {
namespace {

// Lowest byte first: 24000 is 0x5DC0, so four bytes of it come out as C0 5D 00 00. `bytes` may be
// at most 4, since a shift by 32 is undefined.
void putLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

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

base::Status replaceFile(const std::string& path, std::span<const std::span<const std::uint8_t>> parts, ::mode_t mode,
                         std::optional<::mode_t> exactMode) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string tmp;
  int fd = -1;
  // O_EXCL on a fresh random name: nothing that stands there is opened.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char raw[6] = {};
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
      return base::fail(sysError("create", path + ".XXXXXX", errno));
    }
    tmp = path + ".";
    // sizeof counts the closing NUL, hence the - 1: there are 62 letters, and a byte of 200 picks
    // index 14, 'O'.
    for (unsigned char b : raw) tmp.push_back(kLetters[b % (sizeof kLetters - 1)]);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name already taken is worth another draw; a missing directory, say, would fail every
    // time.
    if (fd < 0 && errno != EEXIST) return base::fail(sysError("create", tmp, errno));
  }
  if (fd < 0) return base::fail(sysError("create", tmp, EEXIST));
  base::Status st;
  // fchmod ignores the umask, which open applied to `mode`.
  if (exactMode && ::fchmod(fd, *exactMode) != 0) st = base::fail(sysError("chmod", tmp, errno));
  for (const auto& part : parts) {
    if (st) st = writeAll(fd, tmp, part);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (st && ::fsync(fd) != 0) st = base::fail(sysError("fsync", tmp, errno));
  // Closes after a failure too, but an earlier error is kept over this one.
  if (::close(fd) != 0 && st) st = base::fail(sysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::fail(sysError("rename", path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status writeFileAtomically(const std::string& path, std::string_view data) {
  const std::span<const std::uint8_t> parts[] = {{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}};
  return replaceFile(path, parts, 0600, 0644);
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

base::Status writeWAV(const std::string& path, std::span<const std::uint8_t> pcm, std::uint32_t rate) {
  // A directory would refuse the rename anyway; saying so first names it as
  // a failed open, before a temporary file is made.
  struct stat sb {};
  // lstat looks at the name itself, so a symlink to a directory passes and is replaced.
  if (::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return base::fail(sysError("open", path, EISDIR));
  const auto header = wavHeader(static_cast<std::uint32_t>(pcm.size()), rate);
  const std::span<const std::uint8_t> parts[] = {header, pcm};
  return replaceFile(path, parts, 0666);
}

}  // namespace quellet
