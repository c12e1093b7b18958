/*
 * Replaces secrets in text with "***", either by the sealed prefix or by a known value.
 */
#include "base/mask.h"

namespace base {
namespace {
bool isBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

std::string maskSealed(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(kSealedPrefix, pos);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kSealedPrefix.size();
    while (end < text.size() && isBase64URL(text[end])) ++end;
    out.append(text.substr(pos, at + kSealedPrefix.size() - pos));
    // A prefix with nothing after it is left as it stands.
    if (end > at + kSealedPrefix.size()) out.append("***");
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string maskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty secret would match at every position.
  if (secret.empty()) return out;
  // Stepping past the three stars keeps a secret such as "*" from matching its own replacement
  // forever.
  for (std::size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos; pos += 3) {
    out.replace(pos, secret.size(), "***");
  }
  return out;
}

}  // namespace base
