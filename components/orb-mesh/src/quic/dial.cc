/*
 * Dials a QUIC peer and hands back the connection together with the key its handshake proved. The
 * plain dials build a client config, connect and wait for the handshake before returning. The
 * resumable dial may return earlier with a 0-RTT connection whose peer is not yet proven;
 * quic_zero_rtt_confirm then settles it, and on failure drops what was remembered for that pair of
 * keys. Errors come back as values at each step.
 */
#include "orb/mesh/quic/dial.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;


}  // namespace

// Any length other than 32 gives nullopt, so 31 or 33 bytes are refused rather than padded or cut.
std::optional<QuicKey> quic_pin_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return std::nullopt;
  QuicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The endpoint and peer are held by reference across the handshake wait, so the caller must keep
// both alive until the coroutine finishes. Without an MTU the default transport options apply.
asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_dial_authenticated(
    QuicEndpoint& endpoint, const udp::endpoint& peer, std::shared_ptr<QuicClientConfig> config,
    std::optional<std::uint16_t> initial_mtu) {
  QuicDialOptions options;
  if (initial_mtu) options.transport = quic_transport_config_mtu(*initial_mtu);
  auto dialed = endpoint.connect(peer, std::move(config), options);
  if (!dialed) co_return tl::make_unexpected(dialed.error());
  auto connection = std::move(*dialed);
  auto proven = co_await connection->handshake();
  if (!proven) co_return tl::make_unexpected(proven.error());
  log::emit(log::Level::Debug, kQuicLogTarget, "QUIC peer authenticated (dialed)",
            {{"peer", key_short_hex(*proven)}, {"addr", quic_address_text(peer)}});
  co_return AuthenticatedQuic{std::move(connection), *proven};
}

// A config that cannot be built is reported as a config error before anything is dialed. The
// expected key goes into the config, and the key returned is the one the handshake proved.
asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_dial_with_peer_config(
    QuicEndpoint& endpoint, const udp::endpoint& peer, const identity::DeviceSigningKey& key,
    std::optional<std::uint16_t> initial_mtu, std::optional<QuicKey> expected_peer_key) {
  auto config = quic_client_config_for_peer(key, expected_peer_key);
  if (!config) co_return tl::make_unexpected(QuicError::with_config(config.error()));
  co_return co_await quic_dial_authenticated(endpoint, peer, std::move(*config), initial_mtu);
}

asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_dial_peer(
    QuicEndpoint& endpoint, const udp::endpoint& peer, const identity::DeviceSigningKey& key,
    std::optional<QuicKey> expected_peer_key) {
  co_return co_await quic_dial_with_peer_config(endpoint, peer, key, std::nullopt,
                                                expected_peer_key);
}

// Unlike the other dials, this one requires the peer's key and asks for resumption.
asio::awaitable<tl::expected<QuicResumeOutcome, QuicError>> quic_dial_resumable(
    QuicEndpoint& endpoint, const udp::endpoint& peer, const identity::DeviceSigningKey& key,
    const QuicKey& peer_key) {
  auto config = quic_client_config_for_peer(key, peer_key);
  if (!config) co_return tl::make_unexpected(QuicError::with_config(config.error()));
  auto dialed = endpoint.connect(peer, std::move(*config), QuicDialOptions{true, std::nullopt});
  if (!dialed) co_return tl::make_unexpected(dialed.error());
  auto connection = std::move(*dialed);
  if (connection->zero_rtt()) {
    // Returned before the handshake finishes: peer_key here is the caller's expectation, not a
    // proven key, until quic_zero_rtt_confirm succeeds.
    co_return QuicResumeOutcome(quic_resume::ZeroRtt{peer, std::move(connection), peer_key});
  }
  // No early data is possible, so this becomes an ordinary dial that waits for proof.
  auto proven = co_await connection->handshake();
  if (!proven) co_return tl::make_unexpected(proven.error());
  log::emit(log::Level::Debug, kQuicLogTarget,
            "QUIC peer authenticated (dialed, no session to resume)",
            {{"peer", key_short_hex(*proven)}, {"addr", quic_address_text(peer)}});
  co_return QuicResumeOutcome(
      quic_resume::Established{AuthenticatedQuic{std::move(connection), *proven}});
}

// Each failure path forgets the remembered entry before returning. The arguments taken by
// reference are read after suspensions and must outlive the coroutine.
asio::awaitable<tl::expected<ZeroRttConfirmed, QuicError>> quic_zero_rtt_confirm(
    const quic_resume::ZeroRtt& dial, const QuicKey& own_public_key, QuicZeroRttMemory& memory,
    std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto connection = dial.connection;
  // The first to finish cancels the other: index 0 is the early data outcome, index 1 the timer.
  // With a limit of 500 ms and no outcome by then, the timer wins and the dial counts as timed
  // out.
  auto raced = co_await (connection->early_data_outcome() ||
                         timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    memory.forget(own_public_key, dial.peer_key);
    log::emit(log::Level::Warn, kQuicLogTarget,
              "a 0-RTT dial's handshake never completed; forgetting this address",
              {{"addr", quic_address_text(dial.address)}});
    co_return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Handshake, "timed out"));
  }
  auto outcome = std::get<0>(raced);
  if (!outcome) {
    memory.forget(own_public_key, dial.peer_key);
    co_return tl::make_unexpected(outcome.error());
  }
  // The outcome says what became of the early data; the peer's key still has to come from the
  // handshake.
  auto proven = co_await connection->handshake();
  if (!proven) {
    memory.forget(own_public_key, dial.peer_key);
    co_return tl::make_unexpected(proven.error());
  }
  log::emit(log::Level::Debug, kQuicLogTarget, "QUIC peer authenticated (dialed with 0-RTT)",
            {{"peer", key_short_hex(*proven)},
             {"addr", quic_address_text(dial.address)},
             {"early_data", early_data_outcome_name(*outcome)}});
  co_return ZeroRttConfirmed{*outcome, *proven};
}

}  // namespace orb::mesh
