// Password redaction for libpq messages.
//
// libpq echoes pieces of a connection string it cannot parse, and the piece
// may be (part of) the password; a string it does not recognise at all (an
// upper-case "POSTGRES://" scheme, say) is taken for a database name and
// repeated whole. So the candidates are found in the raw text, whatever its
// shape and whatever libpq made of it: the userinfo of every "scheme://" and
// of every "user:password@" form, "password" keywords in any case (quoted with
// ' or ", unquoted, unterminated, followed by stray words) and "password="
// query parameters. Every candidate is cut out of the message.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/redact.h"

namespace db {
namespace {

constexpr std::string_view kMask = "xxxxx";

struct Secret {
  std::string text;
  bool wholeWord;  // replace only where not glued to letters or digits
};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Decodes the valid %XX escapes and keeps every other character as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void addSecret(std::vector<Secret>& out, std::string_view raw, bool wholeWord = false) {
  if (raw.empty()) return;
  out.push_back({std::string(raw), wholeWord});
  if (std::string d = percentDecode(raw); !d.empty() && d != raw) out.push_back({d, wholeWord});
}

// The password of "user:password" (after the first ':'), if any.
void addUserinfo(std::vector<Secret>& out, std::string_view userinfo) {
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos) addSecret(out, userinfo.substr(colon + 1));
}

// scheme://user:password@host/db, for any scheme in any case. libpq ends the
// user part at the first '@' and the authority at the first '/'; a user who
// left a raw '@' or '/' in the password meant the last '@'. Both readings are
// redacted, and so is what libpq then takes for the start of the host name.
void urlSecrets(std::string_view dsn, std::vector<Secret>& out) {
  for (std::size_t at = dsn.find("://"); at != std::string_view::npos; at = dsn.find("://", at + 3)) {
    std::string_view rest = dsn.substr(at + 3);
    std::string_view token = rest.substr(0, std::find_if(rest.begin(), rest.end(), isSpace) - rest.begin());
    std::string_view authority = rest.substr(0, rest.find('/'));
    for (std::string_view part : {authority, token}) {
      auto firstAt = part.find('@');
      auto lastAt = part.rfind('@');
      if (firstAt == std::string_view::npos) continue;
      addUserinfo(out, part.substr(0, firstAt));
      addUserinfo(out, part.substr(0, lastAt));
      if (lastAt > firstAt) addSecret(out, part.substr(firstAt + 1, lastAt - firstAt - 1), true);
    }
  }
}

// "user:password@host" without a scheme, or after a scheme libpq did not take
// for one ("postgres:/u:pw@h"): the stretch between the token's first ':'
// and its '@'s.
void userinfoSecrets(std::string_view dsn, std::vector<Secret>& out) {
  std::size_t i = 0;
  while (i < dsn.size()) {
    while (i < dsn.size() && isSpace(dsn[i])) ++i;
    std::size_t start = i;
    while (i < dsn.size() && !isSpace(dsn[i])) ++i;
    std::string_view token = dsn.substr(start, i - start);
    auto lastAt = token.rfind('@');
    if (lastAt == std::string_view::npos) continue;
    if (auto slashes = token.find("://"); slashes != std::string_view::npos && slashes < lastAt) {
      token = token.substr(slashes + 3);
      lastAt = token.rfind('@');
    }
    for (auto at = token.find('@'); at != std::string_view::npos; at = token.find('@', at + 1)) {
      addUserinfo(out, token.substr(0, at));
      // A leading "name:/" (a scheme libpq did not recognise) is not userinfo.
      std::string_view afterSlash = token.substr(0, at);
      if (auto slash = afterSlash.rfind('/'); slash != std::string_view::npos) {
        addUserinfo(out, afterSlash.substr(slash + 1));
      }
    }
  }
}

// Query parameters "password=..." (any case) up to '&', '#' or a space.
void queryParamSecrets(std::string_view dsn, std::vector<Secret>& out) {
  static constexpr std::string_view kKey = "password=";
  for (std::size_t i = 0; i + kKey.size() <= dsn.size(); ++i) {
    if (i > 0 && dsn[i - 1] != '?' && dsn[i - 1] != '&') continue;
    bool match = true;
    for (std::size_t k = 0; k < kKey.size() && match; ++k) match = lowerChar(dsn[i + k]) == kKey[k];
    if (!match) continue;
    std::size_t end = i + kKey.size();
    while (end < dsn.size() && dsn[end] != '&' && dsn[end] != '#' && !isSpace(dsn[end])) ++end;
    addSecret(out, dsn.substr(i + kKey.size(), end - i - kKey.size()));
  }
}

// A password keyword's value: as read (`value`), as written (`raw`, quotes
// included), and the pieces of a quoted value as libpq (single quotes only)
// or a reader of the message may split them.
void addPasswordValue(std::vector<Secret>& out, const std::string& value, std::string_view raw) {
  if (!value.empty()) out.push_back({value, false});
  if (!raw.empty()) out.push_back({std::string(raw), false});
  std::string_view piece = raw;
  if (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
  if (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.remove_suffix(1);
  for (std::size_t p = 0; p < piece.size();) {
    while (p < piece.size() && isSpace(piece[p])) ++p;
    std::size_t q = p;
    while (q < piece.size() && !isSpace(piece[q])) ++q;
    if (q > p && q - p < piece.size()) out.push_back({std::string(piece.substr(p, q - p)), true});
    p = q;
  }
}

// keyword=value pairs. The value of a "password" keyword (any case, spaces
// around '=' allowed) is read the way libpq reads it ('...' with backslash
// escapes, or a run of non-space characters with backslash escapes) and also
// the way a user may have meant it: in double quotes, up to the end of an
// unterminated quote, and with the words without "=" that follow it (libpq
// rejects those: a space inside an unquoted password).
void keywordSecrets(std::string_view dsn, std::vector<Secret>& out) {
  std::size_t i = 0;
  std::size_t pwStart = std::string_view::npos;  // raw start of the current password
  auto skipSpace = [&] {
    while (i < dsn.size() && isSpace(dsn[i])) ++i;
  };
  while (true) {
    skipSpace();
    if (i >= dsn.size()) break;
    std::size_t wordStart = i;
    while (i < dsn.size() && !isSpace(dsn[i]) && dsn[i] != '=') ++i;
    std::string_view word = dsn.substr(wordStart, i - wordStart);
    std::size_t afterWord = i;
    skipSpace();
    if (i >= dsn.size() || dsn[i] != '=') {
      // A stray word: part of a password with an unquoted space, if one precedes.
      if (pwStart != std::string_view::npos) {
        out.push_back({std::string(word), true});
        out.push_back({std::string(dsn.substr(pwStart, afterWord - pwStart)), false});
      }
      i = afterWord;
      continue;
    }
    pwStart = std::string_view::npos;
    ++i;  // '='
    skipSpace();
    std::size_t valueStart = i;
    std::string value;
    if (i < dsn.size() && (dsn[i] == '\'' || dsn[i] == '"')) {
      const char quote = dsn[i++];
      while (i < dsn.size() && dsn[i] != quote) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value += dsn[i++];
      }
      if (i < dsn.size()) ++i;
    } else {
      while (i < dsn.size() && !isSpace(dsn[i])) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value += dsn[i++];
      }
    }
    std::string lowered(word);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lowerChar);
    if (lowered == "password") {
      addPasswordValue(out, value, dsn.substr(valueStart, i - valueStart));
      pwStart = valueStart;
    }
  }
}

void replaceAll(std::string& s, const Secret& secret) {
  const std::string& t = secret.text;
  std::size_t pos = 0;
  while ((pos = s.find(t, pos)) != std::string::npos) {
    std::size_t end = pos + t.size();
    bool glued = secret.wholeWord && ((pos > 0 && isWordChar(s[pos - 1]) && isWordChar(t.front())) ||
                                      (end < s.size() && isWordChar(s[end]) && isWordChar(t.back())));
    if (glued) {
      pos += 1;
      continue;
    }
    s.replace(pos, t.size(), kMask);
    pos += kMask.size();
  }
}

}  // namespace

std::string maskQuotedValues(std::string_view message) {
  static constexpr std::string_view kOptionName = "connection option ";
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t open = message.find('"', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out.append(message.substr(i, open + 1 - i));
    const std::string_view value = message.substr(open + 1, close - open - 1);
    const bool optionName =
        open >= kOptionName.size() && message.substr(open - kOptionName.size(), kOptionName.size()) == kOptionName;
    out.append(optionName || value == "=" ? value : kMask);
    out += '"';
    i = close + 1;
  }
  out.append(message.substr(std::min(i, message.size())));
  return out;
}

std::string redactPassword(std::string_view message, std::string_view dsn) {
  std::vector<Secret> secrets;
  urlSecrets(dsn, secrets);
  userinfoSecrets(dsn, secrets);
  queryParamSecrets(dsn, secrets);
  keywordSecrets(dsn, secrets);
  // Longest first, so a secret that contains another is cut out whole.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  std::string out(message);
  for (const auto& s : secrets) {
    if (!s.text.empty()) replaceAll(out, s);
  }
  return out;
}

}  // namespace db
