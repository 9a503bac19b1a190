// The one place where the service decides how to reach a chosen peer for an outgoing
// transfer. A send asks once per connection effort and gets a usable connection, or a
// MeshError with the journal of every method that was tried, refused or skipped.
//
// One family of methods is chosen, from the target's send route, and the choice is
// final except for the one step in 2 below (the caller decides what to do with a
// failure).
//   1. A browser (BrowserOnly) is reached over WebRTC only; without a signaling session
//      the effort fails at once with NotConnected.
//   2. A peer without QUIC (StreamOnly) is dialled over TCP, every address at once;
//      when none answers and both a signaling session and the WebRTC stage are there,
//      the same effort goes on over WebRTC (a transfer on it moves back to TCP once an
//      address answers), and its journal entries follow those of TCP.
//   3. A peer with QUIC (QuicCapable): the QUIC stage when it has locally vouched QUIC
//      addresses and a QUIC engine runs; else the candidate exchange when both it and a
//      signaling session are there (its result is returned unchanged); else TCP.
//
// The QUIC stage, the candidate exchange and the WebRTC offer are engines of their own
// that plug in through the interfaces below, handed in together as one ConnectionStages
// value that the service builds once; an engine that is absent is a stage this build
// cannot run, and the decision skips it as it would a QUIC endpoint that is not
// running. Without a WebRTC offerer the WebRTC stage journals "WebRTC is not available
// in this build" and fails with AllMethodsFailed.
//
// The TCP stage dials the first 16 addresses (a peer may announce any number, and each
// costs a socket), each under a 5 s limit, all at once, and takes the first that
// connects; the others are cancelled. A failure journals its entry as it ends, so the
// journal is in completion order. Dropping the call (aborting its task) cancels every
// attempt in flight and closes their sockets.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/mesh/connection/attempt_journal.h"
#include "orb/mesh/connection/peer_connection.h"
#include "orb/mesh/webrtc/webrtc_channel.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/net/socket_address.h"
#include "orb/mesh/net/socket_buffers.h"
#include "orb/mesh/signaling/client.h"
#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"

namespace orb::mesh {

// The QUIC transport's connection.
class QuicConnection;

// A 32-byte Ed25519 public key.
using PeerKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kTcpDialCap = 16;
inline constexpr std::chrono::seconds kTcpDialTimeLimit{5};

namespace connected_peer {
// A QUIC connection whose handshake resumed a stored session: the offer may travel in
// the first flight (0-RTT), and the peer may refuse that early data.
struct QuicResumed {
  std::shared_ptr<QuicConnection> connection;
};
// A TCP stream or a WebRTC data channel.
struct Stream {
  PeerConnection connection;
};
// An established QUIC connection (full handshake).
struct Quic {
  std::shared_ptr<QuicConnection> connection;
};
}  // namespace connected_peer

using ConnectedPeer =
    std::variant<connected_peer::QuicResumed, connected_peer::Stream, connected_peer::Quic>;

// A connection, or the error with its journal; a success carries no journal.
using ConnectResult = tl::expected<ConnectedPeer, ConnectFailure>;

struct ConnectPeerParams {
  proto::Uuid device_id;
  SendRoute route = SendRoute::StreamOnly;    // send_target_route_kind of the target
  std::vector<SocketAddress> tcp_addresses;   // discovered transfer addresses, in order
  std::vector<SocketAddress> quic_addresses;  // where the target is vouched for locally
  PeerKey identity_key{};                     // this device's
  std::optional<PeerKey> pinned_key;          // the peer's, when pinned or known
  SignalingClient* signaling = nullptr;       // none without a signaling session
  std::optional<TurnCredentials> turn_credentials;
  bool locally_discovered = false;   // the target's source is Local or Both
  SocketBufferSizes socket_buffers;  // applied to every TCP socket
};

// The QUIC stage: dials the locally vouched QUIC addresses and nothing else.
class QuicStage {
 public:
  virtual ~QuicStage() = default;
  virtual boost::asio::awaitable<ConnectResult> connect(const ConnectPeerParams& params) = 0;
};

// The QUIC candidate exchange: candidates swapped over signaling, then a punch race.
// The connection strategy dials through it; the runtime warms it (gathers this
// device's candidates ahead of a likely send) or cools it (drops what was gathered)
// as the app comes and goes, and hands it the STUN/TURN configuration its gathering
// uses whenever signaling gives out new TURN credentials.
class CandidateExchange {
 public:
  virtual ~CandidateExchange() = default;
  virtual boost::asio::awaitable<ConnectResult> connect_via_exchange(
      const proto::Uuid& device_id, const std::optional<TurnCredentials>& turn_credentials,
      SignalingClient& signaling, const PeerKey& identity_key,
      const std::optional<PeerKey>& pinned_key) = 0;
  virtual void pregather_request() = 0;
  virtual void cool_endpoints() = 0;
  virtual void set_ice_config(const TurnCredentials& credentials) = 0;
};

// The offering side of a WebRTC attempt: gathers candidates (relayed ones too when TURN
// credentials are given), exchanges the SDP over signaling and waits for the data
// channel to open.
class WebRtcOfferer {
 public:
  virtual ~WebRtcOfferer() = default;
  virtual boost::asio::awaitable<tl::expected<WebRtcChannel, MeshError>> offer_and_connect(
      SignalingClient& signaling, const proto::Uuid& device_id,
      const std::optional<TurnCredentials>& turn_credentials) = 0;
};

// A path through a TURN relay when no direct one answers. No build has one yet and the
// decision above does not consult the slot; it is where that stage plugs in.
class RelayStage {
 public:
  virtual ~RelayStage() = default;
  virtual boost::asio::awaitable<ConnectResult> connect(const ConnectPeerParams& params) = 0;
};

// The engines of the connection strategy, built once by their owner (the share module)
// and shared by every connection effort; a null member is a stage this build cannot run.
struct ConnectionStages {
  std::shared_ptr<QuicStage> quic;
  std::shared_ptr<CandidateExchange> exchange;
  std::shared_ptr<WebRtcOfferer> webrtc;
  std::shared_ptr<RelayStage> relay;
};

// No stage beyond the direct dial. A named object rather than a `{}` default: g++ 12
// destroys an aggregate made inside a co_await expression twice.
inline const ConnectionStages kDirectDialOnly{};

// Times and lengths of attempts are read from `clock`; the stages are borrowed for the
// call.
boost::asio::awaitable<ConnectResult> connect_peer(
    const ConnectPeerParams& params, rt::Clock& clock,
    const ConnectionStages& stages = kDirectDialOnly);

}  // namespace orb::mesh
