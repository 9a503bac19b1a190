// The one error type of the TURN relay client and the relay socket: taking an
// allocation, the TLS set-up towards the relay, the requests on an allocation and the
// QUIC endpoint on it all fail as one of these kinds. Each kind has a fixed display
// text; no user name, credential, key or nonce is ever part of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/net/socket_address.h"

namespace orb::mesh {

// In this order.
enum class RelayErrorKind : std::uint8_t {
  Bind,
  Allocate,
  TcpConnect,
  TlsHandshake,
  ServerName,
  TlsConfig,
  NoTrustAnchors,
  Timeout,
  Refused,
  Send,
  Malformed,
  FamilyMismatch,
  SocketGone,
  PayloadSize,
};

// The requests on an allocation, named in texts by their TURN method.
enum class RelayRequestKind : std::uint8_t { Refresh, CreatePermission, ChannelBind };

// "Refresh", "CreatePermission", "ChannelBind".
std::string_view relay_request_name(RelayRequestKind request);

struct RelayError {
  RelayErrorKind kind = RelayErrorKind::SocketGone;
  // Bind, Allocate, TcpConnect, TlsHandshake: the relay server; FamilyMismatch: the
  // allocation's relayed address.
  SocketAddress address;
  // FamilyMismatch: the peer.
  SocketAddress peer;
  // Bind, TcpConnect, TlsHandshake (the TLS session's error), Send.
  std::error_code system_error;
  // Allocate: why the allocation failed.
  std::optional<MeshError> allocation;
  // ServerName: the name; TlsConfig: the TLS library's configuration error.
  std::string text;
  // Timeout, Refused, Malformed.
  RelayRequestKind request = RelayRequestKind::Refresh;
  // Refused: the STUN error code; PayloadSize: the size in bytes.
  std::uint16_t number = 0;

  static RelayError bind(SocketAddress server, std::error_code error);
  static RelayError allocate(SocketAddress server, MeshError failure);
  static RelayError tcp_connect(SocketAddress server, std::error_code error);
  static RelayError tls_handshake(SocketAddress server, std::error_code error);
  static RelayError server_name(std::string name);
  static RelayError tls_config(std::string library_error);
  static RelayError no_trust_anchors();
  static RelayError timeout(RelayRequestKind request);
  static RelayError refused(RelayRequestKind request, std::uint16_t stun_error_code);
  static RelayError send(std::error_code error);
  static RelayError malformed(RelayRequestKind request);
  static RelayError family_mismatch(SocketAddress relayed, SocketAddress peer);
  static RelayError socket_gone();
  static RelayError payload_size(std::uint16_t bytes);

  std::string display() const;
};

// "the relay refused a ChannelBind (error 403)", ...; never fails.
std::string relay_error_display(const RelayError& error);

}  // namespace orb::mesh
