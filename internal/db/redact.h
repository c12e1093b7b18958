// Password redaction for libpq messages.
#pragma once

#include <string>
#include <string_view>

namespace db {

// Removes the password that `dsn` carries from `message`, whatever the shape
// of `dsn`: the userinfo password of any "scheme://" form (any case) or of a
// bare "user:password@host", "password=" query parameters, and password
// keywords (any case, quoted with ' or ", unquoted, unterminated, with the
// stray words that follow). Every occurrence of each reading is replaced by
// "xxxxx"; so are the raw and decoded forms of a URL password. Apply it to
// libpq's raw text, before any other processing (line joining included). A
// DSN without a password leaves the message unchanged.
std::string redactPassword(std::string_view message, std::string_view dsn);

// A libpq message about a connection string it could not parse, with every
// double-quoted value replaced by "xxxxx": libpq quotes pieces of the string
// there ("invalid integer value "Zq7X" for connection option "port""), and a
// piece may be part of a password however the string was shaped. The name
// after "connection option " and a quoted "=" stay as they are.
std::string maskQuotedValues(std::string_view message);

}  // namespace db
