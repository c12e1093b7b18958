// Keeping sealed secrets out of what the process writes.
//
// A sealed text ("enc:1:" followed by unpadded URL-safe base64, see
// secrets/secrets.h) can reach an error message from outside: a database
// error may quote the row that carried it, or an older row's value. Every
// line the process writes (log lines, the fatal line, the mapper's reports)
// passes through maskSealed first.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The start of every sealed text: sealing writes it, opening and masking look
// for it (case-sensitive).
inline constexpr std::string_view kSealedPrefix = "enc:1:";

// `text` with the body of every sealed text replaced: "enc:1:<base64url>"
// becomes "enc:1:***". A bare "enc:1:" (nothing of the alphabet after it)
// stays as it is.
std::string maskSealed(std::string_view text);

// `text` with every occurrence of `secret` replaced by "***" (an empty
// secret changes nothing).
std::string maskSecret(std::string_view text, std::string_view secret);

}  // namespace base
