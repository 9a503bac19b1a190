// The signaling WebSocket on Beast, over a TCP stream or an OpenSSL stream on it.
#include "orb/mesh/connection/signaling/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orb/mesh/discovered_device.h"
#include "orb/proto/origin.h"
#include "orb/rt/task_handle.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// The overload with an error code reports an ordinary host name as false instead of throwing.
bool is_address_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// What a connect needs of the URL.
struct SignalingUrl {
  proto::Origin origin;
  std::string target;
};

// Ways a connection can stop without a WebSocket close: the peer ends TCP, ends TLS without its
// closing message, resets the connection, or a Beast timeout passes. read reports these as End and
// not as Error.
bool stream_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == beast::error::timeout;
}

// One implementation for plain and TLS connections, where Next is the layer below the WebSocket.
// Objects must be owned by a shared_ptr, because close calls shared_from_this.
template <class Next>
class Socket final : public SignalingSocket, public std::enable_shared_from_this<Socket<Next>> {
 public:
  // The trailing arguments construct the layer below the WebSocket: a TCP stream alone for plain,
  // a TCP stream and the TLS context for TLS.
  template <class... Args>
  explicit Socket(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls, Args&&... args)
      : strand_(strand), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    // Beast calls this for ping, pong and close frames while a read is in progress, so the
    // observer hears of them only while someone awaits read.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      if (observer_) observer_();
    });
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  }

  websocket::stream<Next>& ws() { return ws_; }
  // The lowest layer is the TCP stream with or without TLS between, so closing this socket stops
  // either kind.
  tcp::socket& tcp_socket() { return beast::get_lowest_layer(ws_).socket(); }

  asio::any_io_executor strand() const override { return strand_; }
  void on_control_frame(std::function<void()> observer) override { observer_ = std::move(observer); }

  // Each call yields one whole message, however many frames carried it, or one frame value saying
  // why there is none. The closed error is tested first, so a proper WebSocket close is reported
  // as Close and a lost transport as End.
  asio::awaitable<SignalingFrame> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
    if (ec == websocket::error::closed) co_return SignalingFrame{SignalingFrame::Kind::Close, {}};
    if (stream_ended(ec)) co_return SignalingFrame{SignalingFrame::Kind::End, {}};
    if (ec) co_return SignalingFrame{SignalingFrame::Kind::Error, ec.message()};
    if (!ws_.got_text()) co_return SignalingFrame{SignalingFrame::Kind::Binary, {}};
    co_return SignalingFrame{SignalingFrame::Kind::Text, beast::buffers_to_string(buffer.data())};
  }

  // The buffer only points at the text, so the caller must keep it alive until the write ends.
  // Beast also allows just one write at a time on a stream.
  asio::awaitable<bool> write_text(std::string_view text) override {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                             redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Tries the WebSocket close handshake, but for no longer than the limit. When the guard fires it
  // closes the TCP socket, the pending async_close then ends with an error, and this coroutine
  // goes on.
  asio::awaitable<void> close(std::shared_ptr<rt::Clock> clock, rt::Clock::duration limit) override {
    auto self = this->shared_from_this();
    // The lambda captures nothing and takes its state as parameters, which are kept in the
    // coroutine frame. Captures would be gone with the temporary lambda at the end of this
    // statement.
    auto guard = rt::spawn(strand_, [](std::shared_ptr<Socket> socket, std::shared_ptr<rt::Clock> timer,
                                       rt::Clock::duration wait) -> asio::awaitable<void> {
      co_await timer->sleep_for(wait);
      socket->force_close();
    }(self, std::move(clock), limit));
    boost::system::error_code ec;
    if (ws_.is_open()) {
      co_await ws_.async_close(websocket::close_reason{}, redirect_error(use_awaitable, ec));
    }
    // Without the abort, the guard would sleep out the limit and hold the socket alive until then.
    guard.abort();
    force_close();
  }

  // Errors are ignored, so a second call is harmless; close relies on that when its guard has
  // already fired.
  void force_close() override {
    boost::system::error_code ignored;
    tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_socket().close(ignored);
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  std::function<void()> observer_;
};

using PlainSocket = Socket<beast::tcp_stream>;
using TlsSocket = Socket<ssl::stream<beast::tcp_stream>>;

// Extra roots add to the system's trust anchors and do not replace them. verify_peer makes the
// handshake fail on a bad chain; the expected name is set for each session in bind_server_name.
tl::expected<std::shared_ptr<ssl::context>, std::string> client_tls_context(
    const SignalingTrust& trust) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return tl::unexpected("the system's trust anchors could not be loaded: " + ec.message());
  for (const auto& pem : trust.extra_roots_pem) {
    context->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return tl::unexpected("an extra trust anchor could not be loaded: " + ec.message());
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Sets the server name and the name or address the certificate must carry.
bool bind_server_name(SSL* session, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(session);
  // The TLS server name extension carries host names only, so for an address literal just the
  // certificate's address is checked. A host name is both sent and checked.
  if (is_address_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(session, host.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

// The state a connect shares with its time limit: the limit closes whatever the
// connect is waiting on, and the connect then reports Timeout.
struct Attempt {
  explicit Attempt(asio::any_io_executor strand) : resolver(strand) {}
  tcp::resolver resolver;
  // Does not own the socket. It is set before the connect waits and reset before the socket can be
  // released, so the limit never closes a destroyed one.
  tcp::socket* current = nullptr;
  bool timed_out = false;
};

// Runs on a stream whose TCP connect has succeeded: TLS first where the type asks for it, then the
// WebSocket upgrade inside it.
template <class SocketType>
asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, std::string>> handshake(
    std::shared_ptr<SocketType> socket, const SignalingUrl& url) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<SocketType, TlsSocket>) {
    // Must come before the TLS handshake, whose first message already carries the server name.
    if (!bind_server_name(socket->ws().next_layer().native_handle(), url.origin.host)) {
      co_return tl::unexpected(std::string("the server name could not be set for TLS"));
    }
    co_await socket->ws().next_layer().async_handshake(ssl::stream_base::client,
                                                       redirect_error(use_awaitable, ec));
    if (ec) co_return tl::unexpected(ec.message());
  }
  co_await socket->ws().async_handshake(proto::origin_host_header(url.origin), url.target,
                                        redirect_error(use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec.message());
  co_return std::shared_ptr<SignalingSocket>(std::move(socket));
}

// Tries the resolved endpoints in order. A refused plaintext endpoint or a failed TCP connect
// moves on to the next one, but after a TCP connect the handshake's result is final. If the first
// of two endpoints refuses and the second connects but fails its handshake, the second's error is
// returned. When no endpoint connects, the last recorded error is returned.
asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, std::string>> connect_on_strand(
    SignalingUrl url, SignalingTrust trust, asio::any_io_executor strand,
    std::shared_ptr<Attempt> attempt) {
  std::shared_ptr<ssl::context> tls;
  const bool secure = url.origin.secure;
  const std::string& host = url.origin.host;
  if (secure) {
    auto context = client_tls_context(trust);
    if (!context) co_return tl::unexpected(context.error());
    tls = std::move(*context);
  }
  // Tested before the resolver is used, so no lookup is sent for such a host.
  if (proto::host_never_resolves(host)) {
    co_return tl::unexpected("host not found: " + host);
  }
  boost::system::error_code ec;
  auto resolved = co_await attempt->resolver.async_resolve(host, std::to_string(url.origin.port),
                                                           redirect_error(use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec.message());
  std::string last_error = "the host name resolved to no address";
  for (const auto& entry : resolved) {
    // A limit that closes the socket shows up here as a failed connect; without this test the loop
    // would dial the next address after the time was up.
    if (attempt->timed_out) break;
    const auto endpoint = entry.endpoint();
    // Judged on the resolved endpoint and not on the host name, so a name that leads to both
    // loopback and other addresses can be dialled in plaintext only on loopback.
    if (auto refusal = signaling_plaintext_refusal(secure, endpoint)) {
      last_error = std::move(*refusal);
      continue;
    }
    if (secure) {
      auto socket = std::make_shared<TlsSocket>(strand, tls, beast::tcp_stream(strand), *tls);
      attempt->current = &socket->tcp_socket();
      co_await beast::get_lowest_layer(socket->ws()).async_connect(endpoint,
                                                                  redirect_error(use_awaitable, ec));
      if (ec) {
        attempt->current = nullptr;
        last_error = ec.message();
        continue;
      }
      auto opened = co_await handshake(socket, url);
      attempt->current = nullptr;
      co_return opened;
    }
    auto socket = std::make_shared<PlainSocket>(strand, nullptr, beast::tcp_stream(strand));
    attempt->current = &socket->tcp_socket();
    co_await beast::get_lowest_layer(socket->ws()).async_connect(endpoint,
                                                                redirect_error(use_awaitable, ec));
    if (ec) {
      attempt->current = nullptr;
      last_error = ec.message();
      continue;
    }
    auto opened = co_await handshake(socket, url);
    attempt->current = nullptr;
    co_return opened;
  }
  co_return tl::unexpected(last_error);
}

}  // namespace

// An empty result means that the endpoint may be used; otherwise the text names the refused
// address and port.
std::optional<std::string> signaling_plaintext_refusal(bool secure, const tcp::endpoint& to) {
  if (secure || proto::address_is_loopback(to.address().to_string())) return std::nullopt;
  return proto::plaintext_refusal_text(socket_address_text(SocketAddress{to.address(), to.port(), 0}));
}

// One time limit covers lookup, TCP connect, TLS and upgrade together. The environment is held by
// reference and must outlive the awaitable.
asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, MeshError>>
signaling_connect_with_timeout(std::string url_text, const SignalingEnvironment& environment,
                               asio::any_io_executor executor) {
  auto origin = proto::origin_parse(url_text);
  if (!origin) co_return tl::unexpected(MeshError::web_socket(origin.error()));
  SignalingUrl url{std::move(*origin), proto::origin_request_target(url_text)};
  auto clock = environment.clock ? environment.clock : std::make_shared<rt::SteadyClock>();
  auto strand = asio::make_strand(executor);
  auto attempt = std::make_shared<Attempt>(strand);
  auto limit = rt::spawn(strand, [](std::shared_ptr<Attempt> watched, std::shared_ptr<rt::Clock> timer,
                                    rt::Clock::duration wait) -> asio::awaitable<void> {
    co_await timer->sleep_for(wait);
    watched->timed_out = true;
    watched->resolver.cancel();
    if (watched->current != nullptr) {
      boost::system::error_code ignored;
      watched->current->close(ignored);
    }
  }(attempt, clock, environment.timings.traffic_deadline));
  // The connect and its limit run on the same strand, so they never touch the shared Attempt at
  // the same time and it needs no lock.
  auto opened = co_await asio::co_spawn(
      strand, connect_on_strand(std::move(url), environment.trust, strand, attempt), use_awaitable);
  limit.abort();
  // This coroutine need not run on the strand, so it waits until the limit has really ended before
  // it reads timed_out.
  co_await limit.join();
  // The limit can fire just as the connect succeeds. Timeout wins then, and the opened socket is
  // closed instead of being returned.
  if (attempt->timed_out) {
    if (opened) (*opened)->force_close();
    co_return tl::unexpected(MeshError::timeout());
  }
  if (!opened) co_return tl::unexpected(MeshError::web_socket(opened.error()));
  co_return std::move(*opened);
}

}  // namespace orb::mesh
