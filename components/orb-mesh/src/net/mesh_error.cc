// Texts and codes of connection-layer failures.
#include <array>

#include "orb/mesh/net/mesh_error.h"
#include "orb/proto/quoted_text.h"

namespace orb::mesh {
namespace {

using proto::ErrorCode;

// Everything that depends only on the kind of an error; the detail text stays in the MeshError
// itself.
struct KindRow {
  std::string_view name;
  // The display text: the frame before the payload, or the whole text for the kinds
  // without one.
  std::string_view text;
  // Decides whether detail_ appears in display() and debug(); when false, it is left out of both.
  bool has_payload;
  ErrorCode code;
};

// Rows are found by position, so their order must follow the numeric values of MeshError::Kind.
// Too many rows fail to compile, but too few would leave zeroed ones at the end.
constexpr std::array<KindRow, MeshError::kKindCount> kKinds{{
    {"WebSocket", "websocket error: ", true, ErrorCode::ConnectSignalingLost},
    {"Serialization", "serialization error: ", true, ErrorCode::SignalProtocol},
    {"ServerError", "server error: ", true, ErrorCode::SignalProtocol},
    {"NotConnected", "not connected to signaling server", false, ErrorCode::ConnectSignalingLost},
    {"Timeout", "request timed out", false, ErrorCode::ConnectTimeout},
    {"Closed", "signaling client closed", false, ErrorCode::ConnectSignalingLost},
    {"AllMethodsFailed", "all connection methods failed", false,
     ErrorCode::ConnectAllMethodsFailed},
    {"RelayRequired", "relay required but unavailable", false, ErrorCode::ConnectRelayRequired},
    {"RelayAllocationFailed", "relay allocation failed: ", true,
     ErrorCode::ConnectRelayAllocationFailed},
    {"SdpExchangeFailed", "SDP exchange failed: ", true, ErrorCode::ConnectSdpFailed},
    {"IceFailed", "ICE/channel establishment failed: ", true, ErrorCode::ConnectIceFailed},
    {"TcpFailed", "TCP connect failed: ", true, ErrorCode::ConnectTcpFailed},
    {"QuicFailed", "QUIC connect failed: ", true, ErrorCode::ConnectQuicFailed},
}};

// The index is unchecked: kind has to be a declared enumerator below kKindCount.
const KindRow& row_of(MeshError::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

}  // namespace

bool MeshError::has_payload() const {
  return row_of(kind_).has_payload;
}

// A TcpFailed error with detail "refused" reads "TCP connect failed: refused", while Timeout reads
// "request timed out" whatever its detail.
std::string MeshError::display() const {
  const KindRow& row = row_of(kind_);
  std::string text(row.text);
  if (row.has_payload) text += detail_;
  return text;
}

// Gives the kind's name, with the detail quoted in parentheses for kinds that carry one; Timeout
// is just "Timeout".
std::string MeshError::debug() const {
  const KindRow& row = row_of(kind_);
  std::string text(row.name);
  if (!row.has_payload) return text;
  text += "(";
  proto::append_quoted_text(text, detail_);
  text += ")";
  return text;
}

std::string_view mesh_error_kind_name(MeshError::Kind kind) {
  return row_of(kind).name;
}

proto::ErrorCode mesh_error_code(const MeshError& error) {
  return row_of(error.kind()).code;
}

}  // namespace orb::mesh
