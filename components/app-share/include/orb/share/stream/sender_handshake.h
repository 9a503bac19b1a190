// The sending device's half of the handshake that opens a byte-stream transfer
// (TCP, the radio proxy, a WebRTC data channel): no such transport proves who is at
// the other end, so the devices do it here. Three frames: our KeyExchange (ephemeral
// X25519 key, identity key, cipher offer), the responder's KeyExchange signed over
// the transcript with its chosen suite, and our signed Auth. The responder's
// identity is pinned to the device the user chose: a different key fails closed,
// before our Auth is written.
//
// Every failure ends the handshake and leaves the stream unusable for the transfer;
// the caller drops the connection. Nothing is retried and no Cancel frame is sent.
// The wait for the responder is bounded (30 s, then ConnectionLost "timed out
// reading key exchange") and ends at once with Cancelled when the transfer is
// cancelled. On success the stream stands right after the responder's frame.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <tl/expected.hpp>

#include "orb/crypto/cipher_suite.h"
#include "orb/identity/device_identity.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/rt/clock.h"
#include "orb/share/core/share_error.h"
#include "orb/share/stream/stream_frame.h"

namespace orb::share {

inline constexpr std::chrono::seconds kKeyExchangeWait{30};

struct HandshakeResult {
  std::array<std::uint8_t, 32> peer_identity_key{};
  crypto::CipherSuite cipher = crypto::CipherSuite::ChaCha20Poly1305;
  // Seals what this device sends; the responder opens with it.
  std::array<std::uint8_t, 32> send_key{};
  std::array<std::uint8_t, 32> receive_key{};
  ~HandshakeResult();
};

// Writes through the buffer's stream and reads through the buffer, so that bytes
// the session reads later are never lost.
boost::asio::awaitable<tl::expected<HandshakeResult, ShareError>> sender_handshake(
    FrameBuffer& stream, const proto::Uuid& transfer_id, const identity::DeviceSigningKey& identity,
    std::optional<std::array<std::uint8_t, 32>> expected_peer_key, const rt::CancelToken& cancel,
    rt::Clock& clock);

}  // namespace orb::share
