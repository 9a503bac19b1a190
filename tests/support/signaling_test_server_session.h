// A connection of the signaling test server over one kind of Beast stream: the HTTP
// request read, then answered or upgraded to a WebSocket session whose frames go out
// in order from a queue. Over plain TCP all of it is instantiated in
// signaling_test_server_plain.cc; over TLS, whose code is the larger, it comes in three
// pieces: the connection and its HTTP request in signaling_test_server_tls.cc, the
// WebSocket upgrade in signaling_test_server_tls_upgrade.cc and the session in
// signaling_test_server_tls_session.cc.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "support/signaling_test_server_impl.h"

namespace orb::test {

template <class Next>
struct SignalingServerSession final : SessionBase,
                                      std::enable_shared_from_this<SignalingServerSession<Next>> {
  SignalingServerSession(SignalingTestServer::Impl& server_in, Next stream);

  void enqueue(Outgoing item) override;
  void drop() override;
  // Sends the queue's frames in order until it is empty.
  static boost::asio::awaitable<void> pump(std::shared_ptr<SignalingServerSession> self);
  // Hands every text message to the server until the stream fails or closes.
  boost::asio::awaitable<void> read_until_closed();

  SignalingTestServer::Impl& server;
  boost::beast::websocket::stream<Next> ws;
  std::deque<Outgoing> queue;
  bool writing = false;
};

// The session's members are not inline, so the file that serves a kind of stream can
// leave them to the one that instantiates its session.
template <class Next>
SignalingServerSession<Next>::SignalingServerSession(SignalingTestServer::Impl& server_in,
                                                     Next stream)
    : server(server_in), ws(std::move(stream)) {}

template <class Next>
void SignalingServerSession<Next>::enqueue(Outgoing item) {
  queue.push_back(std::move(item));
  if (writing) return;
  writing = true;
  boost::asio::co_spawn(server.io, pump(this->shared_from_this()), boost::asio::detached);
}

template <class Next>
void SignalingServerSession<Next>::drop() {
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class Next>
boost::asio::awaitable<void> SignalingServerSession<Next>::pump(
    std::shared_ptr<SignalingServerSession> self) {
  namespace websocket = boost::beast::websocket;
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  while (!self->queue.empty()) {
    auto item = std::move(self->queue.front());
    self->queue.pop_front();
    std::chrono::milliseconds delay{0};
    if (item.reply) {
      std::lock_guard lock(self->server.mutex);
      delay = self->server.delay;
    }
    boost::system::error_code ec;
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(self->server.io, delay);
      co_await timer.async_wait(redirect_error(use_awaitable, ec));
    }
    if (item.close) {
      co_await self->ws.async_close(websocket::close_code::normal,
                                    redirect_error(use_awaitable, ec));
    } else if (item.kind == RawFrameKind::Ping) {
      co_await self->ws.async_ping(websocket::ping_data(item.data.c_str()),
                                   redirect_error(use_awaitable, ec));
    } else if (item.kind == RawFrameKind::Pong) {
      co_await self->ws.async_pong(websocket::ping_data(item.data.c_str()),
                                   redirect_error(use_awaitable, ec));
    } else {
      self->ws.text(item.kind == RawFrameKind::Text);
      co_await self->ws.async_write(boost::asio::buffer(item.data),
                                    redirect_error(use_awaitable, ec));
    }
    if (ec) self->queue.clear();
  }
  self->writing = false;
}

template <class Next>
boost::asio::awaitable<void> SignalingServerSession<Next>::read_until_closed() {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  boost::system::error_code ec;
  for (;;) {
    boost::beast::flat_buffer frame;
    co_await ws.async_read(frame, redirect_error(use_awaitable, ec));
    if (ec) break;
    if (ws.got_text()) server.on_text(*this, boost::beast::buffers_to_string(frame.data()));
  }
}

// The WebSocket's opening handshake answered; false when it failed. Not a member, so
// it can be compiled apart from the session.
template <class Next>
boost::asio::awaitable<bool> signaling_session_accept(SignalingServerSession<Next>& session,
                                                      const HttpRequest& request) {
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  boost::system::error_code ec;
  co_await session.ws.async_accept(request, redirect_error(use_awaitable, ec));
  co_return !ec;
}

struct HeldBackBody {
  std::size_t sent = 0;
  bool stall = false;
};

// The test's order, in kBodyCutField or kBodyStallField, to send only part of the body;
// the field itself is taken out of the response.
inline std::optional<HeldBackBody> signaling_held_back_body(HttpResponse& response) {
  for (const auto& [field, stall] : {std::pair{kBodyCutField, false}, std::pair{kBodyStallField, true}}) {
    const auto found = response.find(field);
    if (found == response.end()) continue;
    HeldBackBody held{std::stoul(std::string(found->value())), stall};
    response.erase(field);
    return held;
  }
  return std::nullopt;
}

template <class Next>
boost::asio::awaitable<void> SignalingTestServer::Impl::serve_http(Next stream) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace websocket = beast::websocket;
  using boost::asio::redirect_error;
  using boost::asio::use_awaitable;
  beast::flat_buffer buffer;
  HttpRequest request;
  boost::system::error_code ec;
  co_await http::async_read(stream, buffer, request, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  if (!websocket::is_upgrade(request)) {
    const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    auto response = answer_http(request, remote);
    // One request per connection.
    response.keep_alive(false);
    response.prepare_payload();
    if (const auto held = signaling_held_back_body(response)) {
      // The head announces the whole body, but only its start goes out: then the
      // connection closes, or stays open and silent until the client gives up.
      std::ostringstream head;
      head << response.base();
      const std::string wire = head.str() + response.body().substr(0, held->sent);
      co_await boost::asio::async_write(stream, boost::asio::buffer(wire), redirect_error(use_awaitable, ec));
      if (held->stall) {
        char byte = 0;
        while (!ec) co_await stream.async_read_some(boost::asio::buffer(&byte, 1), redirect_error(use_awaitable, ec));
      }
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    co_await http::async_write(stream, response, redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  auto session = std::make_shared<SignalingServerSession<Next>>(*this, std::move(stream));
  session->number = add_record(request);
  if (request.target() != "/ws") {
    session->drop();
    co_return;
  }
  if (!co_await signaling_session_accept(*session, request)) co_return;
  sessions[session->number] = session;
  co_await session->read_until_closed();
  sessions.erase(session->number);
  on_closed(*session);
}

}  // namespace orb::test
