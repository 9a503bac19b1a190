/*
 * Obtains a relayed address from a TURN server over UDP or TLS and hands it back with the carrier
 * that owns it. turn_allocation_take picks the carrier and runs its coroutine on a new strand;
 * both carriers then use the same two-step exchange, passing in a function that sends one request
 * and awaits its answer. The first request draws a realm and nonce, the second is signed with
 * them. turn_allocate finally turns the result into a relay socket.
 */
#include "orb/mesh/turn/turn_allocate.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/turn/relay_socket.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Asynchronous errors arrive as values in a tuple, which within() depends on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

stun::AddressFamily wire_family(RelayFamily family) {
  return family == RelayFamily::IPv6 ? stun::AddressFamily::IPv6 : stun::AddressFamily::IPv4;
}

stun::StunMessage allocate_base(RelayFamily family) {
  auto message = stun::stun_add_requested_transport(stun::stun_message_new(stun::kAllocateRequest),
                                                    stun::kProtocolUdp);
  return stun::stun_add_requested_family(std::move(message), wire_family(family));
}

std::vector<std::uint8_t> authenticated(stun::StunMessage message,
                                        const stun::TurnAllocationAuth& auth) {
  // Authentication goes in last because the integrity value in STUN covers only what stands before
  // it; an attribute added later would not be covered.
  message = stun::stun_add_long_term_auth(std::move(message), auth.user_name, auth.realm,
                                          auth.nonce, auth.key);
  return stun::stun_message_finish(std::move(message));
}

MeshError failure(std::string text) { return MeshError::web_socket(std::move(text)); }

SocketAddress mesh_address(const stun::SocketAddress& endpoint) {
  return SocketAddress{endpoint.address(), endpoint.port()};
}

std::string text_of(const stun::SocketAddress& endpoint) {
  return socket_address_text(mesh_address(endpoint));
}

using Allocated = tl::expected<TurnAllocation, RelayError>;

// Both carriers own what they use: the strand they run on may outlive the caller's wait.
asio::awaitable<Allocated> allocate_over_udp(std::shared_ptr<rt::Clock> shared_clock,
                                             TurnAllocateRequest request) {
  // The shared pointer lives in the coroutine frame, so this reference holds across each await.
  rt::Clock& clock = *shared_clock;
  const auto strand = co_await asio::this_coro::executor;
  // The wildcard address takes the server's family, not the requested relay family, since this
  // socket talks to the server; port 0 lets the system choose.
  const asio::ip::udp::endpoint any(
      request.server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                       : asio::ip::address(asio::ip::address_v4::any()),
      0);
  auto bound = udp_datagram_socket_bind(strand, any);
  if (!bound) co_return tl::unexpected(RelayError::bind(mesh_address(request.server), bound.error()));
  std::shared_ptr<DatagramSocket> socket = std::move(*bound);
  auto grant = co_await turn_client_allocate(socket, clock, request.server, request.user_name,
                                             request.credential, request.family);
  if (!grant) co_return tl::unexpected(RelayError::allocate(mesh_address(request.server), grant.error()));
  // The same socket must go along with the grant: TURN ties an allocation to the client address
  // and port that asked for it.
  co_return TurnAllocation{std::move(grant->auth), grant->relayed, grant->lifetime,
                           request.keepalive_cap,  std::move(socket),  strand};
}

// Waits for `operation` at most `limit`; the limit passing is the "timed out" error.
template <class Operation>
asio::awaitable<boost::system::error_code> within(rt::Clock& clock, rt::Clock::duration limit,
                                                  Operation operation) {
  // Whichever side finishes first cancels the other. The operation must report errors in a tuple:
  // a thrown error would not count as finishing, and the wait would run on to the limit.
  auto outcome = co_await (std::move(operation) || clock.sleep_for(limit));
  if (outcome.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(outcome));
}

asio::awaitable<Allocated> allocate_over_tls(std::shared_ptr<rt::Clock> shared_clock,
                                             TurnAllocateEnvironment environment,
                                             TurnAllocateRequest request) {
  rt::Clock& clock = *shared_clock;
  // Roots, configuration and name are all settled before the connection is opened, so a bad
  // setting costs no connection attempt.
  auto roots = environment.load_roots ? environment.load_roots() : relay_tls_load_platform_roots();
  if (!roots) co_return tl::unexpected(roots.error());
  auto config = relay_tls_client_config(std::move(*roots), environment.extra_roots_pem);
  if (!config) co_return tl::unexpected(config.error());
  // turn_allocation_take chooses this path only when the server name is set, so it can be
  // dereferenced.
  auto name = relay_tls_name_parse(*request.tls_server_name);
  if (!name) co_return tl::unexpected(name.error());

  const auto strand = co_await asio::this_coro::executor;
  // Held by pointer so that the stream keeps its address when ownership passes to the allocation.
  auto stream = std::make_unique<RelayStream>(strand, std::move(*config));
  // This must precede the handshake, which sends a host name and checks the certificate against
  // the bound name.
  if (!relay_tls_bind_name(stream->tls.native_handle(), *name)) {
    co_return tl::unexpected(RelayError::server_name(*request.tls_server_name));
  }
  auto& tcp = stream->tls.next_layer();
  const asio::ip::tcp::endpoint target(request.server.address(), request.server.port());
  const auto connected = co_await within(clock, kRelayConnectLimit, tcp.async_connect(target, kTuple));
  if (connected) co_return tl::unexpected(RelayError::tcp_connect(mesh_address(request.server), connected));
  boost::system::error_code nagle;
  // Nagle's algorithm can hold back small writes; failing to turn it off costs only delay, so the
  // connection carries on.
  tcp.set_option(asio::ip::tcp::no_delay(true), nagle);
  if (nagle) {
    log::debug(kTurnSocketLogTarget, "could not disable Nagle on the relay connection",
               {{"error", nagle.message()}, {"server", text_of(request.server)}});
  }
  // The handshake gets its own full limit, so the two steps together may take the sum of both.
  const auto shaken = co_await within(
      clock, kRelayHandshakeLimit,
      stream->tls.async_handshake(asio::ssl::stream_base::client, kTuple));
  if (shaken) co_return tl::unexpected(RelayError::tls_handshake(mesh_address(request.server), shaken));

  // The lambda borrows the stream and clock, so the stream may be moved out only after the
  // exchange is done.
  RelayStream& carrier = *stream;
  auto grant = co_await turn_allocate_exchange(
      [&carrier, &clock](std::vector<std::uint8_t> bytes) {
        return turn_stream_transaction(carrier, clock, std::move(bytes));
      },
      request.server, request.user_name, request.credential, request.family);
  if (!grant) co_return tl::unexpected(RelayError::allocate(mesh_address(request.server), grant.error()));
  co_return TurnAllocation{std::move(grant->auth), grant->relayed, grant->lifetime,
                           request.keepalive_cap,  std::move(stream), strand};
}

}  // namespace

std::string_view relay_family_name(RelayFamily family) {
  return family == RelayFamily::IPv6 ? "IPv6" : "IPv4";
}

RelayFamily relay_family_of(const stun::SocketAddress& address) {
  return address.address().is_v6() ? RelayFamily::IPv6 : RelayFamily::IPv4;
}

// Both views must stay valid past the first await, because they are read again once the challenge
// has arrived; the carriers above keep the strings in their own frames.
asio::awaitable<tl::expected<TurnAllocateGrant, MeshError>> turn_allocate_exchange(
    TurnExchange exchange, stun::SocketAddress server, std::string_view user_name,
    std::string_view credential, RelayFamily family) {
  auto challenge_bytes = co_await exchange(stun::stun_message_finish(allocate_base(family)));
  if (!challenge_bytes) co_return tl::unexpected(challenge_bytes.error());
  const auto challenge = stun::stun_message_parse(*challenge_bytes);
  if (!challenge) co_return tl::unexpected(failure("invalid TURN response"));
  // Both values are required: the realm goes into the key, and the nonce is sent back with each
  // signed request.
  if (!challenge->realm) co_return tl::unexpected(failure("TURN 401 missing realm"));
  if (!challenge->nonce) co_return tl::unexpected(failure("TURN 401 missing nonce"));

  stun::TurnAllocationAuth auth{std::string(user_name), *challenge->realm, *challenge->nonce,
                                stun::turn_long_term_key(user_name, *challenge->realm, credential),
                                server};
  auto request = stun::stun_add_lifetime(allocate_base(family), kTurnRequestedLifetime);
  auto answer_bytes = co_await exchange(authenticated(std::move(request), auth));
  if (!answer_bytes) co_return tl::unexpected(answer_bytes.error());
  const auto answer = stun::stun_message_parse(*answer_bytes);
  if (!answer) co_return tl::unexpected(failure("invalid TURN allocate response"));
  // An answer without an error code is reported as error 0.
  if (answer->message_type != stun::kAllocateSuccess) {
    co_return tl::unexpected(
        failure(fmt::format("TURN allocate failed (error {})", answer->error_code.value_or(0))));
  }
  if (!answer->xor_relayed_address) {
    co_return tl::unexpected(failure("TURN allocate missing relayed address"));
  }
  const auto relayed = *answer->xor_relayed_address;
  // The family is read from the granted address itself, so a relay that did not follow the request
  // is noticed.
  const auto granted = relay_family_of(relayed);
  if (granted != family) {
    log::debug(kTurnClientLogTarget, "releasing a relay allocation of the wrong family",
               {{"relayed_addr", text_of(relayed)},
                {"family", relay_family_name(family)},
                {"granted", relay_family_name(granted)}});
    // A refresh with lifetime 0 tells the relay to drop the allocation at once instead of holding
    // it until it expires; it needs the same credentials.
    auto release = stun::stun_add_lifetime(stun::stun_message_new(stun::kRefreshRequest), 0);
    // Whatever the relay says to the release, the allocation has failed.
    co_await exchange(authenticated(std::move(release), auth));
    co_return tl::unexpected(failure(fmt::format(
        "asked the relay at {} for a {} relayed address and it granted {} ({})", text_of(server),
        relay_family_name(family), relay_family_name(granted), text_of(relayed))));
  }
  log::debug(kTurnClientLogTarget, "TURN allocation established",
             {{"relayed_addr", text_of(relayed)}, {"family", relay_family_name(family)}});
  // A relay that names no lifetime is taken to have granted the requested one.
  co_return TurnAllocateGrant{std::move(auth), relayed,
                              answer->lifetime.value_or(kTurnRequestedLifetime)};
}

asio::awaitable<tl::expected<TurnAllocateGrant, MeshError>> turn_client_allocate(
    std::shared_ptr<DatagramSocket> socket, rt::Clock& clock, stun::SocketAddress server,
    std::string_view user_name, std::string_view credential, RelayFamily family) {
  // The client stays in this frame until the exchange ends, so the lambda can borrow it.
  const TurnUdpClient client{server, std::move(socket)};
  co_return co_await turn_allocate_exchange(
      [&client, &clock](std::vector<std::uint8_t> bytes) {
        return turn_client_request(client, clock, std::move(bytes));
      },
      server, user_name, credential, family);
}

asio::awaitable<tl::expected<TurnAllocation, RelayError>> turn_allocation_take(
    asio::any_io_executor executor, TurnAllocateEnvironment environment,
    TurnAllocateRequest request) {
  std::shared_ptr<rt::Clock> clock =
      environment.clock ? environment.clock : std::make_shared<rt::SteadyClock>();
  // The strand keeps the carrier's handlers from running at the same time, even when the executor
  // has several threads.
  const asio::any_io_executor strand = asio::make_strand(executor);
  if (request.tls_server_name) {
    co_return co_await asio::co_spawn(
        strand, allocate_over_tls(std::move(clock), std::move(environment), std::move(request)),
        asio::use_awaitable);
  }
  co_return co_await asio::co_spawn(strand, allocate_over_udp(std::move(clock), std::move(request)),
                                    asio::use_awaitable);
}

asio::awaitable<tl::expected<std::shared_ptr<RelaySocket>, RelayError>> turn_allocate(
    asio::any_io_executor executor, TurnAllocateEnvironment environment,
    TurnAllocateRequest request) {
  // Copied before the environment is moved away. It stays null if none was given, as the fallback
  // clock made in turn_allocation_take is not returned.
  auto clock = environment.clock;
  auto taken = co_await turn_allocation_take(std::move(executor), std::move(environment), std::move(request));
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  co_return turn_allocation_into_quic_socket(std::move(*taken), std::move(clock));
}

}  // namespace orb::mesh
