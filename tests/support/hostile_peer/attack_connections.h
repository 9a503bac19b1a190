// What the connection attacks share: a stream connection that proves a fresh key with the
// sender's handshake, QUIC connections from one endpoint that each prove a fresh key, and
// the offer of a small file as a hostile device makes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostile_peer.h"
#include "orb/crypto/cipher_suite.h"
#include "orb/mesh/quic/connection.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/stream.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/wire/payload_records.h"

namespace orb::hostile_peer {

// An offer of `size` bytes named `name` from a device id of its own.
share::TransferOffer hostile_offer(std::string name, std::uint64_t size);

// A stream connection past the sender's handshake: frames go out through `stream` and
// come in through `buffer`, under `transfer_id`.
struct ProvenStream {
  std::unique_ptr<share::TcpPeerStream> stream;
  std::unique_ptr<share::FrameBuffer> buffer;
  proto::Uuid transfer_id;
  // What seals the chunks this side sends.
  crypto::CipherSuite cipher = crypto::CipherSuite::ChaCha20Poly1305;
  std::array<std::uint8_t, 32> send_key{};
};

enum class ProveOutcome { Unreachable, Refused, Proven };

// Connects to `to` and runs the sender's handshake with a fresh key against `service_key`.
boost::asio::awaitable<ProveOutcome> tcp_prove_fresh_key(
    boost::asio::ip::tcp::endpoint to, std::array<std::uint8_t, 32> service_key, rt::Clock& clock,
    std::optional<ProvenStream>& proven);
// The same with the key of `secret` and under `transfer_id`, so that a later connection
// can prove the key an earlier one did and speak of the same transfer.
boost::asio::awaitable<ProveOutcome> tcp_prove_key(boost::asio::ip::tcp::endpoint to,
                                                   std::array<std::uint8_t, 32> service_key,
                                                   std::array<std::uint8_t, 32> secret,
                                                   proto::Uuid transfer_id, rt::Clock& clock,
                                                   std::optional<ProvenStream>& proven);

// `count` connections at once from one QUIC endpoint on an ephemeral port: each runs
// `connection` with the endpoint, the target's address and a fresh key's proven connection
// (none when the dial failed, with its reason). The endpoint closes `hold` + 2 s after the
// start, which ends every connection still open. False when no endpoint could be made.
using QuicConnectionAttack = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<mesh::QuicConnection>, std::string dial_failure)>;
bool quic_attack_run(const FloodTarget& target, const QuicConnectionAttack& connection);

// Reads `stream` until it ends or fails (the service closed it); whatever arrives is dropped.
boost::asio::awaitable<bool> quic_stream_closes(mesh::QuicRecvStream& stream);

}  // namespace orb::hostile_peer
