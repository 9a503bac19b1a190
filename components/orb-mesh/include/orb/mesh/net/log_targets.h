// The log targets of orb-mesh, each written once. A log filter selects a part of the
// component by these texts ("orb_mesh::connection=debug" covers the QUIC and signaling
// targets below it too), so a target spelled twice would drift and drop that part's
// lines from a filtered log.
#pragma once

#include <string_view>

namespace orb::mesh {

// The connection strategy, its TCP and QUIC stages and the transfer sockets' buffers.
inline constexpr std::string_view kConnectionLogTarget = "orb_mesh::connection";
// The WebRTC path: gathering, the event loop of a data channel and the SDP exchange.
inline constexpr std::string_view kWebRtcLogTarget = "orb_mesh::connection::webrtc";
// The QUIC endpoints, dials, accepts and TLS configurations.
inline constexpr std::string_view kQuicLogTarget = "orb_mesh::connection::quic";
// Peer credentials a QUIC handshake refused.
inline constexpr std::string_view kQuicConfigLogTarget = "orb_mesh::connection::quic::config";
// The candidate payloads and the filter over what a peer offered.
inline constexpr std::string_view kQuicCandidatesLogTarget = "orb_mesh::connection::quic::candidates";
// The candidate exchange: which TURN server address a relayed candidate is taken at.
inline constexpr std::string_view kQuicExchangeLogTarget = "orb_mesh::connection::quic::exchange";
// The TURN client's UDP transactions and allocations.
inline constexpr std::string_view kTurnClientLogTarget = "orb_mesh::connection::turn_client";
// The relay's TLS stream and its trust anchors, and the relay socket.
inline constexpr std::string_view kTurnSocketLogTarget = "orb_mesh::connection::turn_socket";
// The signaling client and the network-observation probe.
inline constexpr std::string_view kSignalingLogTarget = "orb_mesh::connection::signaling";
// The discovery service and the mDNS responder.
inline constexpr std::string_view kDiscoveryLogTarget = "orb_mesh::discovery::service";
// The Bluetooth LE backend over BlueZ: its start, the advertisers' reads and expiry.
inline constexpr std::string_view kBleLogTarget = "orb_mesh::discovery::ble::backend_linux";
// The process-wide set-up of the TLS library.
inline constexpr std::string_view kCryptoProviderLogTarget = "orb_mesh::crypto_provider";

}  // namespace orb::mesh
