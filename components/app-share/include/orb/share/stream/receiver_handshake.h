// The answering device's half of the handshake that opens a byte-stream transfer (an
// accepted TCP connection, an incoming WebRTC data channel), the counterpart of
// sender_handshake: no such transport proves who is at the other end, so the devices do
// it here. Three frames: the sender's KeyExchange (ephemeral X25519 key, identity key,
// cipher offer), ours with the chosen suite and our signature over the transcript, and
// the sender's Auth, its signature over the same transcript. What comes out is the
// receive key and the sender's identity key as proven; whether that identity may send is
// for routing to decide.
//
// Every failure ends the session and nothing more is written to the sender: Protocol for
// a frame of the wrong type, a malformed payload or a sender claiming our own key, Crypto
// for no common suite or a signature that does not verify, ConnectionLost "timed out
// reading {label}" when a message takes longer than its 30 s. On success the stream
// stands right before the sender's Offer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/rt/clock.h"
#include "orb/share/core/share_error.h"
#include "orb/share/stream/stream_file_receive.h"
#include "orb/share/transfer/byte_stream.h"

namespace orb::share {

inline constexpr std::chrono::seconds kHandshakeMessageWait{30};

// The three handshake messages; the stream then stands before the sender's Offer.
boost::asio::awaitable<tl::expected<SessionCrypto, ShareError>> receiver_handshake(
    PeerStream& stream, const identity::DeviceSigningKey& identity, rt::Clock& clock);

}  // namespace orb::share
