// The TLS stream under the WebSocket layer. Only ws_transport.cpp includes
// this header, so that the WebSocket-over-TLS code stays in that one
// translation unit. It differs from the plain TLS stream in two ways:
//
// - Its teardown is bounded. The end of every closing handshake (the
//   peer's, or ours after a failed read) waits for the peer's TLS close and
//   then for its TCP end, and a hostile peer sends neither; here both are
//   bounded by kCloseLimit, after which the socket is closed.
// - Every read and write reaches the TLS layer with one buffer and one
//   handler type, whichever operation above started it (the upgrade's HTTP
//   exchange, a message read, a message write, a control frame). The TLS
//   operation chain, and the TCP operations beneath it, are then built once
//   for reads and once for writes, not once for each operation above. The
//   bytes are the same: a read fills the first non-empty buffer, as the TLS
//   layer does anyway, and a write gathers small leading buffers into one
//   of kGatherBytes, as the TLS layer does anyway.
//
// Like the plain TLS stream, it allows one read and one write at a time.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/voice/ws_transport.h"

namespace voice {

class BoundedTls : public boost::asio::ssl::stream<boost::beast::tcp_stream> {
  using Base = boost::asio::ssl::stream<boost::beast::tcp_stream>;

 public:
  using Base::Base;

  // The one handler type that reaches the TLS layer: the operation's own
  // handler behind one interface, run on the stream's executor (the one
  // every operation above runs on already).
  using IoHandler =
      boost::asio::executor_binder<boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>,
                                   executor_type>;
  // The most bytes a write gathers from several small buffers.
  static constexpr std::size_t kGatherBytes = 8192;

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    Base::async_read_some(first, erase(std::forward<Handler>(handler)));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    Base::async_write_some(gather(buffers), erase(std::forward<Handler>(handler)));
  }

 private:
  template <class Handler>
  IoHandler erase(Handler&& handler) {
    return boost::asio::bind_executor(get_executor(), typename IoHandler::target_type(std::forward<Handler>(handler)));
  }

  // The first non-empty buffer when it is the last one or fills
  // gathered_; else as many bytes of the buffers as gathered_ holds.
  // gathered_ stays untouched until the write completes, since only one
  // write runs at a time.
  template <class ConstBuffers>
  boost::asio::const_buffer gather(const ConstBuffers& buffers) {
    boost::asio::mutable_buffer room(gathered_.data(), gathered_.size());
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && room.size() != 0;) {
      const boost::asio::const_buffer b(*it);
      ++it;
      if (b.size() == 0) continue;
      if (room.size() == gathered_.size() && (it == end || b.size() >= room.size())) return b;
      room += boost::asio::buffer_copy(room, b);
    }
    return {gathered_.data(), gathered_.size() - room.size()};
  }

  std::array<unsigned char, kGatherBytes> gathered_{};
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
