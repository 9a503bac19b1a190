// The task that drives one WebRTC connection once its SDP has been exchanged, and the
// wait for its data channel. The loop owns the stack instance, the sockets and the
// relay allocation alone; the transfer code gets one end of a duplex pipe and never
// sees the stack. Per pass: everything the stack wants to send goes out (wrapped in a
// Send indication when it leaves from the relayed candidate), bytes the data channel
// did not take are offered again in messages of at most 16384 bytes, then the loop
// waits for the first of: a datagram on any socket, a trickled candidate, the relay
// refresh (every 240 s on the attempt's clock, the first at once), bytes from the pipe
// (only while the channel is open and nothing is pending, so back-pressure runs end to
// end), the stack's timer (on the gathering's stack clock, which also stamps what the
// stack is handed), and, before the channel opens, the caller giving up.
//
// The relay keeps a permission for every address the peer named (its relayed address,
// the candidates of its SDP, and those it trickles), one per IP, all renewed at every
// refresh. A relay that answers 438 (stale nonce) gets the request again once with the
// new nonce.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/mesh/webrtc/webrtc_channel.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/signaling/messages.h"
#include "orb/mesh/webrtc/gathering.h"
#include "orb/proto/json_value.h"
#include "orb/proto/uuid.h"
#include "orb/rt/broadcast.h"
#include "orb/rt/clock.h"
#include "orb/rt/queue.h"

namespace orb::mesh {

inline constexpr std::size_t kWebRtcWriteChunk = 16384;
inline constexpr std::size_t kWebRtcReceiveBuffer = 65535;
inline constexpr std::chrono::seconds kWebRtcOpenWait{30};
inline constexpr std::chrono::seconds kWebRtcRefreshPeriod{240};

using TrickleSender = rt::UnboundedSender<webrtc::Candidate>;
using TrickleReceiver = rt::QueueReceiver<webrtc::Candidate>;

// "relay_allocated={true|false}, peer_relay={true|false}, policy={Auto|RelayOnly}".
std::string webrtc_attempt_description(bool relay_allocated, bool peer_relay, RelayPolicy policy);

// What the stack is given of the remote side besides the SDP.
struct WebRtcRemote {
  std::optional<boost::asio::ip::udp::endpoint> relay;  // the peer's relayed address
  // The addresses of the candidates in the peer's SDP, permitted on the relay too.
  std::vector<boost::asio::ip::udp::endpoint> addresses;
  std::string peer_id;  // for the log
};

// Starts the loop and waits at most 30 s on `clock` for the channel: a WebRtcChannel, or IceFailed
// "data channel did not open within 30s ({description})" / "RTC event loop ended before
// channel opened ({description})". On failure the caller's pipe end is dropped, which
// ends a loop still connecting.
boost::asio::awaitable<tl::expected<WebRtcChannel, MeshError>> webrtc_wait_data_channel_open(
    IceGathering gathering, WebRtcRemote remote, RelayPolicy policy, TrickleReceiver candidates,
    std::shared_ptr<rt::Clock> clock);

// What a received datagram is.
namespace routed {
// Bytes for the stack, with the addresses it is to see.
struct Feed {
  boost::asio::ip::udp::endpoint source;
  boost::asio::ip::udp::endpoint destination;
  std::vector<std::uint8_t> bytes;
};
// A STUN message of the relay's own (an answer to a Refresh or a CreatePermission).
struct RelayAnswer {};
// Neither: from the relay but no STUN, or (relay-only) not through the relay.
struct Dropped {};
}  // namespace routed
using RoutedDatagram = std::variant<routed::Feed, routed::RelayAnswer, routed::Dropped>;

RoutedDatagram webrtc_route_datagram(const boost::asio::ip::udp::endpoint& source,
                                     const boost::asio::ip::udp::endpoint& local,
                                     const std::optional<boost::asio::ip::udp::endpoint>& relayed,
                                     const std::optional<boost::asio::ip::udp::endpoint>& turn_server,
                                     bool relay_only, std::span<const std::uint8_t> bytes);

// Hands the bytes to the stack with the current time.
void webrtc_feed_datagram(webrtc::Peer& peer, const routed::Feed& datagram, rt::Clock::time_point now);

// A trickled candidate payload {"type":"candidate","candidate": line or {"candidate": line}}
// read; none for any other payload or a line the stack cannot parse.
std::optional<webrtc::Candidate> trickle_candidate_from_payload(const proto::JsonValue& payload);

// Carries the peer's trickled candidates from the signaling events into the loop until
// the events end or the loop has gone.
boost::asio::awaitable<void> webrtc_trickle_forwarder(rt::BroadcastReceiver<SignalingEvent> events,
                                                      proto::Uuid peer, TrickleSender queue);

}  // namespace orb::mesh
