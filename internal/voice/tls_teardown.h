// The TLS stream under the WebSocket layer, with a bounded teardown. Only
// ws_transport.cpp includes this header, so that the WebSocket-over-TLS code
// stays in that one translation unit.
//
// The end of every closing handshake (the peer's, or ours after a failed
// read) waits for the peer's TLS close and then for its TCP end, and a
// hostile peer sends neither; here both are bounded by kCloseLimit, after
// which the socket is closed.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/voice/ws_transport.h"

namespace voice {

class BoundedTls : public boost::asio::ssl::stream<boost::beast::tcp_stream> {
 public:
  using boost::asio::ssl::stream<boost::beast::tcp_stream>::stream;
};

// Found by argument-dependent lookup from the WebSocket layer's closing
// code, ahead of the library's overload for the base class. Always completes
// without an error.
template <class Handler>
void async_teardown(boost::beast::role_type role, BoundedTls& s, Handler&& handler) {
  using boost::system::error_code;
  auto timer = std::make_shared<boost::asio::steady_timer>(s.get_executor());
  timer->expires_after(kCloseLimit);
  timer->async_wait([&s, timer](error_code ec) {
    if (!ec) boost::beast::get_lowest_layer(s).close();
  });
  boost::beast::async_teardown(role, static_cast<boost::asio::ssl::stream<boost::beast::tcp_stream>&>(s),
                               [timer, h = std::forward<Handler>(handler)](error_code) mutable {
                                 timer->cancel();
                                 // How the teardown went is of no use: the
                                 // read then reports why it closed (the
                                 // peer's close frame, a message over the
                                 // limit...), not "application data after
                                 // close notify" or an aborted shutdown.
                                 h(error_code{});
                               });
}

}  // namespace voice
