// Environment reading: an unset variable and an empty one are the same, and
// values are returned exactly as they stand (no trimming).
//
// The libraries take their settings as values; the programs' mains read the
// environment, once, through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string getenv(const std::string& name);

// The environment variable `key` as a plain base-10 integer above 0 (optional
// sign, digits only, within 64 bits); `def` when unset, empty, malformed, zero
// or negative.
std::int64_t envInt(const std::string& key, std::int64_t def);

// The largest credential file secretEnv reads, in bytes; a larger one is an
// error (a credential is a line, not a file of data).
inline constexpr std::size_t kSecretFileMaxBytes = std::size_t{64} * 1024;

// The systemd credential that holds the speech service's API key in
// $CREDENTIALS_DIRECTORY (LoadCredential=volc-api-key:... in a unit).
inline constexpr std::string_view kAPIKeyCredential = "volc-api-key";

// A secret that may also come from a file, so that it need not stand in the
// environment of a process or in a unit file. Its sources:
//   `name`         the variable itself, exactly as it stands;
//   `name`_FILE    the path of a file that holds the value (the convention of
//                  container images);
//   `credential`   when not empty and $CREDENTIALS_DIRECTORY (set by systemd
//                  for a unit with LoadCredential=) holds a file of that name,
//                  that file.
// A file's content is the value with one trailing line feed dropped (an
// editor ends a file with one); nothing else is trimmed. No source set gives
// "", and the caller's rule for an unset variable applies, exactly as before.
// Errors, each naming what the operator must fix and never a file's content:
// two sources set (the message names both); a file that cannot be opened or
// read, is not a regular file (a FIFO would block), is larger than
// kSecretFileMaxBytes, or holds nothing but the line feed.
Result<std::string> secretEnv(const std::string& name, std::string_view credential = {});

}  // namespace base
