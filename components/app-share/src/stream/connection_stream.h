// The send tasks' view of a byte-stream connection from the connection strategy: a
// PeerStream over the TCP socket or the WebRTC data channel, which counts every byte
// it puts on the wire into the transfer's wire-byte counter. The stream owns the
// connection; dropping it closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orb/mesh/connection/peer_connection.h"
#include "orb/share/transfer/byte_stream.h"

namespace orb::share {

struct ConnectionStream {
  std::unique_ptr<PeerStream> stream;
  bool webrtc = false;
  // The WebRTC path cell, read for the label when it is asked for; null for TCP.
  mesh::WebRtcPathCell path;
  mesh::PeerTransport tcp_transport = mesh::PeerTransport::Tcp;

  // "tcp", "radio-proxy", "webrtc-direct", "webrtc-relay" or "webrtc", as of now.
  std::string label() const;
};

// A WebRTC data channel's halves as a PeerStream, for the sending and the answering side.
std::unique_ptr<PeerStream> webrtc_peer_stream_new(mesh::WebRtcChannel channel);

// `wire_bytes` may be null: nothing is counted.
ConnectionStream connection_stream_new(mesh::PeerConnection connection,
                                       std::shared_ptr<std::atomic<std::uint64_t>> wire_bytes);

}  // namespace orb::share
