// Unpadded URL-safe base64 (RFC 4648 section 5 without "=" padding), the
// encoding of a sealed text's body.
//
// Decoding accepts exactly what the reference decoder of that encoding
// accepts: the alphabet A-Z a-z 0-9 "-" "_", carriage returns and line feeds
// anywhere (skipped), and unused low bits of the last character that are not
// zero. "=", "+", "/" and every other byte are errors, as is a length that
// leaves a single character in the last group.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace secrets {

std::string base64RawURLEncode(std::string_view bytes);

// Errors read "illegal base64 data at input byte N" (N counts from 0).
base::Result<std::string> base64RawURLDecode(std::string_view text);

}  // namespace secrets
