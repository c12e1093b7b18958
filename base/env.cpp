/*
 * Reads settings from the environment and secrets from a variable or a file. The secret lookup
 * first settles on a single source, failing when two are set, and only then opens a file. File
 * errors carry the source's label and quoted path, so the operator sees which setting to fix.
 */
#include "base/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/quote.h"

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
  // Only digits may follow the one sign removed above, so "+-8", "0x10" and "8 " give the default.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return def;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A number beyond 64 unsigned bits, such as 99999999999999999999, is reported through ec and
  // gives the default.
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  if (negative || magnitude == 0) return def;  // within 64 bits or not, not above 0
  // 9223372036854775808 fits the unsigned type but not the signed result, so it must be stopped
  // before the cast.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return def;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// One file source of a secret: what the operator set (for the messages) and
// the path.
struct FileSource {
  std::string label;  // "VOLC_API_KEY_FILE" or "凭据 volc-api-key"
  std::string path;
};

std::string readFailed(const FileSource& src, int err) {
  return "读取 " + src.label + " 的文件 " + quote(src.path) + " 失败：" + std::strerror(err);
}

// The file's content, one trailing line feed dropped. The content never
// reaches an error.
Result<std::string> readSecretFile(const FileSource& src) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once, so the file type check
  // below is reached instead of hanging here.
  const int fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(readFailed(src, errno));
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check is made on the open descriptor, not the path, so the file examined is the one that
  // is read.
  if (::fstat(fd, &st) != 0) return fail(readFailed(src, errno));
  const std::string named = src.label + " 的文件 " + quote(src.path);
  if (!S_ISREG(st.st_mode)) return fail(named + " 不是普通文件");
  std::string value;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(readFailed(src, errno));
    if (n == 0) break;
    // One line feed more than the limit may follow the value.
    if (value.size() + static_cast<std::size_t>(n) > kSecretFileMaxBytes + 1) {
      return fail(named + " 超过 " + std::to_string(kSecretFileMaxBytes) + " 字节");
    }
    value.append(buf, static_cast<std::size_t>(n));
  }
  if (!value.empty() && value.back() == '\n') value.pop_back();
  // Catches the one extra byte let through above when it was not a line feed.
  if (value.size() > kSecretFileMaxBytes) {
    return fail(named + " 超过 " + std::to_string(kSecretFileMaxBytes) + " 字节");
  }
  if (value.empty()) return fail(named + " 是空的");
  return value;
}

}  // namespace

Result<std::string> secretEnv(const std::string& name, std::string_view credential) {
  const std::string fileVar = name + "_FILE";
  std::string value = getenv(name);
  std::optional<FileSource> file;
  if (std::string path = getenv(fileVar); !path.empty()) file = FileSource{fileVar, std::move(path)};
  if (!value.empty() && file) return fail(name + " 与 " + fileVar + " 只能设置一个");

  if (const std::string dir = getenv("CREDENTIALS_DIRECTORY"); !credential.empty() && !dir.empty()) {
    FileSource cred{"凭据 " + std::string(credential), dir + "/" + std::string(credential)};
    struct stat st {};
    // Only a missing file means that the credential is not set. Any other stat failure, such as
    // denied permission, still counts as a source, so it surfaces as a conflict or a read error
    // instead of being passed over.
    if (::stat(cred.path.c_str(), &st) == 0 || errno != ENOENT) {
      if (!value.empty() || file) {
        return fail((file ? fileVar : name) + " 与 " + cred.label + "（$CREDENTIALS_DIRECTORY）只能设置一个");
      }
      file = std::move(cred);
    }
  }
  // No file was chosen, so this is the variable's value, possibly empty.
  if (!file) return value;
  return readSecretFile(*file);
}

}  // namespace base
