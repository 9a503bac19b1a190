// The byte-stream connection to a peer that the connection strategy hands to the
// sender and that the receiver reads: a TCP stream (dialled or accepted) or a WebRTC
// data channel. The transfer code treats both alike through three operations; they
// read into and write from the caller's own buffers (a TCP stream never copies).
// Failures come back as the system's error; end-of-stream is a read of 0 bytes.
//
// The transport label names the connection in the transfer history and in failure
// records. A WebRTC label can change while the connection lives: "webrtc" until the
// event loop sent its first datagram, then "webrtc-direct" or "webrtc-relay".
//
// Also here: the send route of a target, which decides the family of methods the
// connection strategy tries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "orb/mesh/webrtc/duplex_pipe.h"
#include "orb/mesh/webrtc/webrtc_channel.h"
#include "orb/mesh/discovery/discovered_device.h"

namespace orb::mesh {

struct PeerConnection {
  struct Tcp {
    boost::asio::ip::tcp::socket socket;
  };
  struct WebRtc {
    WebRtcChannel channel;
  };
  std::variant<Tcp, WebRtc> stream;
};

// Reads what is there (waiting for at least one byte); 0 at end-of-stream.
boost::asio::awaitable<ByteCountResult> peer_stream_poll_read(PeerConnection& connection,
                                                              std::span<std::uint8_t> buffer);
// Writes some of `bytes` (waiting for room) and gives back how many.
boost::asio::awaitable<ByteCountResult> peer_stream_poll_write(PeerConnection& connection,
                                                               std::span<const std::uint8_t> bytes);
// Flushes the pipe's write half; a TCP stream holds nothing back and completes at once.
boost::asio::awaitable<tl::expected<void, boost::system::error_code>> peer_stream_poll_flush(
    PeerConnection& connection);

// The index of a transport label.
enum class PeerTransport : std::uint8_t {
  Tcp = 0,           // "tcp"
  RadioProxy = 1,    // "radio-proxy": a TCP stream over loopback, through a local proxy
  WebRtcDirect = 2,  // "webrtc-direct"
  WebRtcRelay = 3,   // "webrtc-relay"
  WebRtc = 4,        // "webrtc": no datagram sent yet
  Quic = 5,          // "quic": chosen by callers for QUIC connections themselves
};

std::string_view peer_transport_label(PeerTransport transport);

// A TCP stream whose local address is loopback (127.0.0.0/8, ::1, or 127.x mapped
// into IPv6) is RadioProxy, any other (and one whose local address cannot be read) Tcp;
// a WebRTC channel follows its path cell.
PeerTransport peer_connection_transport(const PeerConnection& connection);

enum class SendRoute : std::uint8_t {
  QuicCapable = 0,  // the peer advertises QUIC
  StreamOnly = 1,   // no QUIC
  BrowserOnly = 2,  // a browser, reachable only over signaling
};

// A "web" platform without QUIC is BrowserOnly when it has no address, else StreamOnly;
// otherwise QUIC decides.
SendRoute send_target_route_kind(const DiscoveredDevice& device);

}  // namespace orb::mesh
