// The error of the connection layer: the signaling client, the connection strategy, the
// TCP dialer, the WebRTC path and the QUIC candidate exchange all fail with a MeshError.
// Each kind has a fixed display text around its payload and exactly one catalogue code,
// chosen by the kind alone (never by the text), so that attempt journals and failure
// records name a failure by code whatever the text says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orb/proto/error_code.h"

namespace orb::mesh {

class MeshError {
 public:
  // In this order; the order is the index of the code table.
  enum class Kind : std::uint8_t {
    WebSocket,
    Serialization,
    ServerError,
    NotConnected,
    Timeout,
    Closed,
    AllMethodsFailed,
    RelayRequired,
    RelayAllocationFailed,
    SdpExchangeFailed,
    IceFailed,
    TcpFailed,
    QuicFailed,
  };
  static constexpr std::size_t kKindCount = 13;

  static MeshError web_socket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  // `json_error` is the JSON failure's own message.
  static MeshError serialization(std::string json_error) {
    return {Kind::Serialization, std::move(json_error)};
  }
  static MeshError server_error(std::string text) { return {Kind::ServerError, std::move(text)}; }
  static MeshError not_connected() { return {Kind::NotConnected, {}}; }
  static MeshError timeout() { return {Kind::Timeout, {}}; }
  static MeshError closed() { return {Kind::Closed, {}}; }
  static MeshError all_methods_failed() { return {Kind::AllMethodsFailed, {}}; }
  static MeshError relay_required() { return {Kind::RelayRequired, {}}; }
  static MeshError relay_allocation_failed(std::string text) {
    return {Kind::RelayAllocationFailed, std::move(text)};
  }
  static MeshError sdp_exchange_failed(std::string text) {
    return {Kind::SdpExchangeFailed, std::move(text)};
  }
  static MeshError ice_failed(std::string text) { return {Kind::IceFailed, std::move(text)}; }
  static MeshError tcp_failed(std::string text) { return {Kind::TcpFailed, std::move(text)}; }
  static MeshError quic_failed(std::string text) { return {Kind::QuicFailed, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload; empty for the kinds that carry none.
  const std::string& detail() const { return detail_; }
  bool has_payload() const;

  // "websocket error: {}", "not connected to signaling server", "TCP connect failed: {}", ...
  std::string display() const;
  // The kind's name, and for the kinds with a payload the quoted payload in parentheses:
  // TcpFailed("timed out after 5000ms"), NotConnected.
  std::string debug() const;

  bool operator==(const MeshError&) const = default;

 private:
  MeshError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// "WebSocket", "Serialization", ... "QuicFailed".
std::string_view mesh_error_kind_name(MeshError::Kind kind);

// The catalogue code of the error's kind: connect.* for the connection kinds,
// "signal.protocol" for Serialization and ServerError.
proto::ErrorCode mesh_error_code(const MeshError& error);

}  // namespace orb::mesh
