/*
 * Checks the scheme, cuts the rest of the URL at the first "/" or "?" into authority and path,
 * then divides the authority into host and port, stopping at the first check that fails.
 */
#include "internal/voice/ws_url.h"

#include <fmt/format.h>

namespace voice {

base::Result<WsTarget> parseWsURL(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return base::fail(fmt::format("websocket: unsupported URL {} (only wss)", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  // Stopping at "?" too keeps a "/" inside a bare query from being taken as the start of the path.
  std::size_t slash = rest.find_first_of("/?");
  WsTarget t;
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.path.front() == '?') t.path.insert(t.path.begin(), '/');
  t.hostPort = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  // Brackets come first because an IPv6 literal holds colons itself: "[::1]:8443" gives host "::1"
  // and port "8443".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("websocket: bad host in URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("websocket: bad host in URL");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::fail("websocket: missing host in URL");
  for (char c : port) {
    if (c < '0' || c > '9') return base::fail("websocket: bad port in URL");
  }
  t.host = std::string(host);
  // "h:" has an empty port, so it also gets 443.
  t.port = port.empty() ? std::string("443") : std::string(port);
  return t;
}

}  // namespace voice
