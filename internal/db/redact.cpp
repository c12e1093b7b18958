// Password redaction for libpq messages.
//
// libpq echoes pieces of a connection string it cannot parse, and the piece
// may be (part of) the password. We find the password the way libpq reads the
// string, plus the forms a user may have meant (a keyword password with an
// unquoted space, a URL password with a raw '@'), and cut every one of them
// out of the message.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/conn.h"

namespace db {
namespace {

constexpr std::string_view mask = "xxxxx";

struct Secret {
  std::string text;
  bool wholeWord;  // replace only where not glued to letters or digits
};

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

void addURLSecret(std::vector<Secret>& out, std::string_view raw) {
  if (raw.empty()) return;
  out.push_back({std::string(raw), false});
  if (auto d = percentDecode(raw); d && !d->empty() && *d != raw) out.push_back({*d, false});
}

// postgres://user:password@host/db?password=...
void urlSecrets(std::string_view dsn, std::vector<Secret>& out) {
  auto scheme = dsn.find("://");
  std::string_view rest = dsn.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // libpq ends the user part at the first '@'; a user who left an '@' raw in
  // the password meant the last one. Redact both readings.
  auto firstAt = authority.find('@');
  auto lastAt = authority.rfind('@');
  if (firstAt != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, firstAt);
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      addURLSecret(out, userinfo.substr(colon + 1));
    }
    std::string_view wide = authority.substr(0, lastAt);
    if (auto colon = wide.find(':'); colon != std::string_view::npos) {
      addURLSecret(out, wide.substr(colon + 1));
    }
    // ...and what libpq then takes for the start of the host name.
    if (lastAt > firstAt) out.push_back({std::string(authority.substr(firstAt + 1, lastAt - firstAt - 1)), true});
  }
  auto q = rest.find('?');
  if (q == std::string_view::npos) return;
  std::string_view query = rest.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, 9) == "password=") addURLSecret(out, pair.substr(9));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
}

// keyword=value pairs; a value is either '...' with backslash escapes or a run
// of non-space characters with backslash escapes. Words without "=" that
// follow a password (libpq rejects them: a space inside an unquoted password)
// belong to the password too.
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
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') {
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
    if (word == "password") {
      if (!value.empty()) out.push_back({value, false});
      std::string_view raw = dsn.substr(valueStart, i - valueStart);
      if (!raw.empty()) out.push_back({std::string(raw), false});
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
    s.replace(pos, t.size(), mask);
    pos += mask.size();
  }
}

}  // namespace

std::string redactPassword(std::string_view message, std::string_view dsn) {
  std::vector<Secret> secrets;
  std::size_t start = 0;
  while (start < dsn.size() && isSpace(dsn[start])) ++start;
  std::string_view trimmed = dsn.substr(start);
  if (trimmed.rfind("postgresql://", 0) == 0 || trimmed.rfind("postgres://", 0) == 0) {
    urlSecrets(trimmed, secrets);
  } else {
    keywordSecrets(dsn, secrets);
  }
  // Longest first, so a secret that contains another is cut out whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  std::string out(message);
  for (const auto& s : secrets) {
    if (!s.text.empty()) replaceAll(out, s);
  }
  return out;
}

}  // namespace db
