// The files quellet writes: the WAV of the synthesised audio and the probe
// report. Each is written whole into a temporary file beside its path and
// renamed over it, so that a reader sees the old file or the new one, never
// a part, and whatever stood at the path (a file, a symlink, a FIFO) is
// replaced, never opened or followed.
//
// The WAV file is a 44-byte header, then the PCM bytes unchanged; all
// numbers little-endian:
//   offset  size  value
//    0      4     "RIFF"
//    4      4     36 + the number of PCM bytes
//    8      4     "WAVE"
//   12      4     "fmt "
//   16      4     16, the format block's size
//   20      2     1, uncompressed PCM
//   22      2     1 channel
//   24      4     the sample rate
//   28      4     the rate x 2, bytes per second
//   32      2     2, bytes per sample frame
//   34      2     16, bits per sample
//   36      4     "data"
//   40      4     the number of PCM bytes
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quellet {

// "<op> <path>: <the system's reason for err>", the error of a failed system
// call on a file.
base::Error sysError(std::string_view op, const std::string& path, int err);

// Writes all of `data` to `fd` (a short write is resumed, EINTR retried); a
// failure is sysError("write", path, errno).
base::Status writeAll(int fd, const std::string& path, std::span<const std::uint8_t> data);

// Writes `parts`, one after the other, into a new file beside `path`
// ("<path>.XXXXXX", six random letters or digits), flushes it to disk and
// renames it over `path`. Whatever `path` names (a file, a symlink, a FIFO)
// is replaced, never opened or followed. The new file has exactly
// `exactMode` when given, else `mode` under the umask. On failure the
// temporary file is removed and `path` is left as it was; the errors are
// sysError("create", <temporary path>, …), then "write", "fsync", "close"
// of it and "rename" of `path`.
base::Status replaceFile(const std::string& path, std::span<const std::span<const std::uint8_t>> parts, ::mode_t mode,
                         std::optional<::mode_t> exactMode = std::nullopt);

// Writes `data` to `path` through replaceFile with mode 0644 (the probe
// report's); on failure the temporary file is removed and `path` is left
// as it was.
base::Status writeFileAtomically(const std::string& path, std::string_view data);

// The 44-byte little-endian WAV header for `pcmBytes` bytes of mono 16-bit
// PCM at `rate`.
std::vector<std::uint8_t> wavHeader(std::uint32_t pcmBytes, std::uint32_t rate);

// The header and the PCM written to `path` with replaceFile (mode 0666
// under the umask): a symlink or FIFO of that name is replaced, never
// written through. A directory at `path` is the error sysError("open",
// path, EISDIR) and is left alone.
base::Status writeWAV(const std::string& path, std::span<const std::uint8_t> pcm, std::uint32_t rate);

}  // namespace quellet
