// The address a WebSocket connection dials, read from its "wss://" URL.
//
// Pure text work, no network. Thread safety: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace voice {

struct WsTarget {
  std::string host;      // without brackets
  std::string port;      // "443" when the URL has none
  std::string hostPort;  // as written in the URL, for the Host field and errors
  std::string path;      // "/" when the URL has none; a bare "?query" gets a leading "/"
};

// Reads "wss://host[:port][/path][?query]"; an IPv6 literal is written in
// brackets. Errors: "websocket: unsupported URL <url> (only wss)",
// "websocket: bad host in URL", "websocket: missing host in URL",
// "websocket: bad port in URL" (a port that is not all digits).
base::Result<WsTarget> parseWsURL(std::string_view url);

}  // namespace voice
