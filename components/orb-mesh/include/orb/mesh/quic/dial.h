// Dialing a peer's QUIC address: with the per-peer configuration, or resuming a stored
// session with 0-RTT and confirming it afterwards. A dial ends when the handshake
// completes or fails (by the transport's own limits) or when the caller drops it; it
// never retries and never logs a failure (the callers do).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <variant>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/zero_rtt_memory.h"

namespace orb::mesh {

inline constexpr std::chrono::seconds kQuicZeroRttConfirmLimit{8};

// A peer key as signaling or discovery carried it: a pin only when it is exactly 32
// bytes (never cut or padded); otherwise the dial has no expected key.
std::optional<QuicKey> quic_pin_from_bytes(std::span<const std::uint8_t> bytes);

boost::asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_dial_authenticated(
    QuicEndpoint& endpoint, const boost::asio::ip::udp::endpoint& peer,
    std::shared_ptr<QuicClientConfig> config, std::optional<std::uint16_t> initial_mtu);

// With the per-peer configuration of (own key, expected key).
boost::asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_dial_with_peer_config(
    QuicEndpoint& endpoint, const boost::asio::ip::udp::endpoint& peer,
    const identity::DeviceSigningKey& key, std::optional<std::uint16_t> initial_mtu,
    std::optional<QuicKey> expected_peer_key);

boost::asio::awaitable<tl::expected<AuthenticatedQuic, QuicError>> quic_dial_peer(
    QuicEndpoint& endpoint, const boost::asio::ip::udp::endpoint& peer,
    const identity::DeviceSigningKey& key, std::optional<QuicKey> expected_peer_key);

namespace quic_resume {
// Early data may go out at once; the peer is not proven yet (quic_zero_rtt_confirm).
struct ZeroRtt {
  boost::asio::ip::udp::endpoint address;
  std::shared_ptr<QuicConnection> connection;
  QuicKey peer_key{};
};
// No session could be resumed: a full handshake, key proven.
struct Established {
  AuthenticatedQuic connection;
};
}  // namespace quic_resume
using QuicResumeOutcome = std::variant<quic_resume::ZeroRtt, quic_resume::Established>;

boost::asio::awaitable<tl::expected<QuicResumeOutcome, QuicError>> quic_dial_resumable(
    QuicEndpoint& endpoint, const boost::asio::ip::udp::endpoint& peer,
    const identity::DeviceSigningKey& key, const QuicKey& peer_key);

struct ZeroRttConfirmed {
  EarlyDataOutcome early_data = EarlyDataOutcome::Rejected;
  QuicKey peer_key{};
};

// Waits (at most `limit`) for the handshake of a 0-RTT dial and whether the peer took
// its early data; forgets the address in `memory` (the one the dial's address came
// from) when that fails.
boost::asio::awaitable<tl::expected<ZeroRttConfirmed, QuicError>> quic_zero_rtt_confirm(
    const quic_resume::ZeroRtt& dial, const QuicKey& own_public_key, QuicZeroRttMemory& memory,
    std::chrono::milliseconds limit = kQuicZeroRttConfirmLimit);

}  // namespace orb::mesh
