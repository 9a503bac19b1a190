// The signaling socket over one kind of Beast stream: a TCP stream, or an OpenSSL stream
// on one, and the WebSocket handshake that opens it. The plain kind is instantiated
// and opened in signaling/websocket_plain.cc; the TLS kind, whose code is the larger,
// is instantiated in signaling/websocket_tls_socket.cc and opened in
// signaling/websocket_tls.cc.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/mesh/signaling/websocket.h"
#include "orb/proto/origin.h"
#include "orb/rt/task_handle.h"
#include "signaling/websocket_dial.h"

namespace orb::mesh {

// The errors that end a stream rather than fail it.
inline bool signaling_stream_ended(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == boost::beast::error::timeout;
}

template <class Next>
class SignalingStreamSocket final
    : public SignalingSocket,
      public std::enable_shared_from_this<SignalingStreamSocket<Next>> {
 public:
  template <class... Args>
  explicit SignalingStreamSocket(boost::asio::any_io_executor strand,
                                 std::shared_ptr<boost::asio::ssl::context> tls, Args&&... args)
      : strand_(strand), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    namespace websocket = boost::beast::websocket;
    ws_.control_callback([this](websocket::frame_type, boost::beast::string_view) {
      if (observer_) observer_();
    });
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.erase(boost::beast::http::field::user_agent);
    }));
  }

  boost::beast::websocket::stream<Next>& ws() { return ws_; }
  boost::asio::ip::tcp::socket& tcp_socket() {
    return boost::beast::get_lowest_layer(ws_).socket();
  }

  boost::asio::any_io_executor strand() const override { return strand_; }
  void on_control_frame(std::function<void()> observer) override {
    observer_ = std::move(observer);
  }

  boost::asio::awaitable<SignalingFrame> read() override;
  boost::asio::awaitable<bool> write_text(std::string_view text) override;
  boost::asio::awaitable<void> close(std::shared_ptr<rt::Clock> clock,
                                     rt::Clock::duration limit) override;
  void force_close() override;

 private:
  static boost::asio::awaitable<void> force_close_after(
      std::shared_ptr<SignalingStreamSocket> socket, std::shared_ptr<rt::Clock> timer,
      rt::Clock::duration wait) {
    co_await timer->sleep_for(wait);
    socket->force_close();
  }

  boost::asio::any_io_executor strand_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // outlives the stream that uses it
  boost::beast::websocket::stream<Next> ws_;
  std::function<void()> observer_;
};

// Reading, writing and closing: not inline, so a file that only opens a socket can
// leave their instantiation to the one that instantiates the class.
template <class Next>
boost::asio::awaitable<SignalingFrame> SignalingStreamSocket<Next>::read() {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
  if (ec == boost::beast::websocket::error::closed) {
    co_return SignalingFrame{SignalingFrame::Kind::Close, {}};
  }
  if (signaling_stream_ended(ec)) co_return SignalingFrame{SignalingFrame::Kind::End, {}};
  if (ec) co_return SignalingFrame{SignalingFrame::Kind::Error, ec.message()};
  if (!ws_.got_text()) co_return SignalingFrame{SignalingFrame::Kind::Binary, {}};
  co_return SignalingFrame{SignalingFrame::Kind::Text,
                           boost::beast::buffers_to_string(buffer.data())};
}

template <class Next>
boost::asio::awaitable<bool> SignalingStreamSocket<Next>::write_text(std::string_view text) {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  boost::system::error_code ec;
  ws_.text(true);
  co_await ws_.async_write(boost::asio::buffer(text.data(), text.size()),
                           redirect_error(use_awaitable, ec));
  co_return !ec;
}

template <class Next>
boost::asio::awaitable<void> SignalingStreamSocket<Next>::close(std::shared_ptr<rt::Clock> clock,
                                                                rt::Clock::duration limit) {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  auto self = this->shared_from_this();
  auto guard = rt::spawn(strand_, force_close_after(self, std::move(clock), limit));
  boost::system::error_code ec;
  if (ws_.is_open()) {
    co_await ws_.async_close(boost::beast::websocket::close_reason{},
                             redirect_error(use_awaitable, ec));
  }
  guard.abort();
  force_close();
}

template <class Next>
void SignalingStreamSocket<Next>::force_close() {
  boost::system::error_code ignored;
  tcp_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  tcp_socket().close(ignored);
}

// The WebSocket's opening handshake on a connected (and, for TLS, secured) socket.
template <class Next>
boost::asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, std::string>>
signaling_websocket_handshake(std::shared_ptr<SignalingStreamSocket<Next>> socket,
                              const SignalingUrl& url) {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  boost::system::error_code ec;
  co_await socket->ws().async_handshake(proto::origin_host_header(url.origin), url.target,
                                        redirect_error(use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec.message());
  co_return std::shared_ptr<SignalingSocket>(std::move(socket));
}

// One address of a dial: the TCP connect, then `upgrade` (the WebSocket handshake, after
// TLS where there is TLS). The attempt points at the socket while the connect waits, so
// the time limit can close it.
template <class Next, class Upgrade>
boost::asio::awaitable<SignalingDialOutcome> signaling_dial_socket(
    std::shared_ptr<SignalingStreamSocket<Next>> socket,
    const boost::asio::ip::tcp::endpoint& endpoint, SignalingConnectAttempt& attempt,
    Upgrade upgrade) {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  attempt.current = &socket->tcp_socket();
  boost::system::error_code ec;
  co_await boost::beast::get_lowest_layer(socket->ws())
      .async_connect(endpoint, redirect_error(use_awaitable, ec));
  if (ec) {
    attempt.current = nullptr;
    co_return SignalingDialOutcome{false, tl::unexpected(ec.message())};
  }
  auto opened = co_await upgrade(std::move(socket));
  attempt.current = nullptr;
  co_return SignalingDialOutcome{true, std::move(opened)};
}

}  // namespace orb::mesh
