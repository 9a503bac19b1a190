// The signaling connect by URL: the name resolved, each address tried in turn over a
// plain or a TLS stream, all within the client's time limit.
#include "orb/mesh/signaling/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/mesh/net/socket_address.h"
#include "orb/proto/origin.h"
#include "orb/rt/task_handle.h"
#include "signaling/websocket_dial.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

// Opens a signaling WebSocket for a URL within one overall time limit.
// signaling_connect_with_timeout parses the URL and starts two coroutines on one strand:
// close_when_due, which sleeps for the limit, and connect_on_strand, which resolves the host and
// dials the addresses in order. They share a SignalingConnectAttempt, and running on the strand is
// what lets them touch it without a lock. An address whose TCP connect fails gives way to the
// next, whereas the first one reached decides the result, even if its handshake fails.
asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, std::string>> connect_on_strand(
    SignalingUrl url, SignalingTrust trust, asio::any_io_executor strand,
    std::shared_ptr<SignalingConnectAttempt> attempt) {
  std::shared_ptr<ssl::context> tls;
  const bool secure = url.origin.secure;
  const std::string& host = url.origin.host;
  if (secure) {
    auto context = signaling_client_tls_context(trust);
    if (!context) co_return tl::unexpected(context.error());
    tls = std::move(*context);
  }
  if (proto::host_never_resolves(host)) {
    co_return tl::unexpected("host not found: " + host);
  }
  boost::system::error_code ec;
  auto resolved = co_await attempt->resolver.async_resolve(host, std::to_string(url.origin.port),
                                                           redirect_error(use_awaitable, ec));
  if (ec) co_return tl::unexpected(ec.message());
  std::string last_error = "the host name resolved to no address";
  for (const auto& entry : resolved) {
    // Closing a socket only fails the dial in progress; without this check the loop would go on to
    // the next address after the limit.
    if (attempt->timed_out) break;
    const auto endpoint = entry.endpoint();
    if (auto refusal = signaling_plaintext_refusal(secure, endpoint)) {
      last_error = std::move(*refusal);
      continue;
    }
    SignalingDialOutcome dialed;
    if (secure) {
      dialed = co_await signaling_dial_tls(strand, tls, endpoint, url, *attempt);
    } else {
      dialed = co_await signaling_dial_plain(strand, endpoint, url, *attempt);
    }
    if (dialed.reached) co_return std::move(dialed.opened);
    last_error = std::move(dialed.opened.error());
  }
  co_return tl::unexpected(last_error);
}

asio::awaitable<void> close_when_due(std::shared_ptr<SignalingConnectAttempt> watched,
                                     std::shared_ptr<rt::Clock> timer, rt::Clock::duration wait) {
  co_await timer->sleep_for(wait);
  // The flag tells an expired limit apart from an ordinary failure, as the interrupted wait itself
  // just ends with an error.
  watched->timed_out = true;
  watched->resolver.cancel();
  // The pointer is null while the name resolves and between dials, when there is no socket to
  // close.
  if (watched->current != nullptr) {
    boost::system::error_code ignored;
    watched->current->close(ignored);
  }
}

}  // namespace

// Judges the resolved address and not the host name, so a name such as localhost passes only if it
// resolves to loopback. A nullopt means the dial may proceed.
std::optional<std::string> signaling_plaintext_refusal(bool secure, const tcp::endpoint& to) {
  if (secure || proto::address_is_loopback(to.address().to_string())) return std::nullopt;
  return proto::plaintext_refusal_text(
      socket_address_text(SocketAddress{to.address(), to.port(), 0}));
}

asio::awaitable<tl::expected<std::shared_ptr<SignalingSocket>, MeshError>>
signaling_connect_with_timeout(std::string url_text, const SignalingEnvironment& environment,
                               asio::any_io_executor executor) {
  auto origin = proto::origin_parse(url_text);
  if (!origin) co_return tl::unexpected(MeshError::web_socket(origin.error()));
  SignalingUrl url{std::move(*origin), proto::origin_request_target(url_text)};
  auto clock = environment.clock ? environment.clock : std::make_shared<rt::SteadyClock>();
  auto strand = asio::make_strand(executor);
  auto attempt = std::make_shared<SignalingConnectAttempt>(strand);
  auto limit =
      rt::spawn(strand, close_when_due(attempt, clock, environment.timings.traffic_deadline));
  auto opened = co_await asio::co_spawn(
      strand, connect_on_strand(std::move(url), environment.trust, strand, attempt), use_awaitable);
  // Once the limit is stopped and joined it can no longer set timed_out, so the test below reads
  // the final value.
  limit.abort();
  co_await limit.join();
  if (attempt->timed_out) {
    // The limit may expire just as the connect succeeds; the open socket is then closed here and
    // Timeout is reported.
    if (opened) (*opened)->force_close();
    co_return tl::unexpected(MeshError::timeout());
  }
  if (!opened) co_return tl::unexpected(MeshError::web_socket(opened.error()));
  co_return std::move(*opened);
}

}  // namespace orb::mesh
