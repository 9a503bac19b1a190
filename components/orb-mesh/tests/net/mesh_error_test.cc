// Every kind of connection-layer failure: its display text, its debug form and its
// catalogue code.
#include <gtest/gtest.h>

#include "orb/mesh/net/mesh_error.h"

namespace orb::mesh {
namespace {

// Each row ties one factory call to its three outward forms. Display text is a fixed prefix plus
// the payload, even where the payload reads like a prefix itself: "QUIC handshake failed: timed
// out" comes out as "QUIC connect failed: QUIC handshake failed: timed out".
TEST(MeshError, EveryKindHasItsTextDebugFormAndCode) {
  struct Case {
    MeshError error;
    const char* display;
    // Kinds with a payload print as Name("payload"), kinds without one as the bare name.
    const char* debug;
    // Codes are shared between kinds: web_socket, not_connected and closed all give
    // connect.signaling_lost, so a code cannot be turned back into a kind.
    const char* code;
  };
  const Case cases[] = {
      {MeshError::web_socket("reset by peer"), "websocket error: reset by peer",
       R"(WebSocket("reset by peer"))", "connect.signaling_lost"},
      {MeshError::serialization("expected value at line 1 column 1"),
       "serialization error: expected value at line 1 column 1",
       R"(Serialization("expected value at line 1 column 1"))", "signal.protocol"},
      {MeshError::server_error("rate limited"), "server error: rate limited",
       R"(ServerError("rate limited"))", "signal.protocol"},
      {MeshError::not_connected(), "not connected to signaling server", "NotConnected",
       "connect.signaling_lost"},
      {MeshError::timeout(), "request timed out", "Timeout", "connect.timeout"},
      {MeshError::closed(), "signaling client closed", "Closed", "connect.signaling_lost"},
      {MeshError::all_methods_failed(), "all connection methods failed", "AllMethodsFailed",
       "connect.all_methods_failed"},
      {MeshError::relay_required(), "relay required but unavailable", "RelayRequired",
       "connect.relay_required"},
      {MeshError::relay_allocation_failed("TURN 401 missing realm"),
       "relay allocation failed: TURN 401 missing realm",
       R"(RelayAllocationFailed("TURN 401 missing realm"))", "connect.relay_allocation_failed"},
      {MeshError::sdp_exchange_failed("timed out waiting for SDP answer"),
       "SDP exchange failed: timed out waiting for SDP answer",
       R"(SdpExchangeFailed("timed out waiting for SDP answer"))", "connect.sdp_failed"},
      {MeshError::ice_failed("data channel did not open within 30s"),
       "ICE/channel establishment failed: data channel did not open within 30s",
       R"(IceFailed("data channel did not open within 30s"))", "connect.ice_failed"},
      {MeshError::tcp_failed("timed out after 5000ms"),
       "TCP connect failed: timed out after 5000ms", R"(TcpFailed("timed out after 5000ms"))",
       "connect.tcp_failed"},
      {MeshError::quic_failed("QUIC handshake failed: timed out"),
       "QUIC connect failed: QUIC handshake failed: timed out",
       R"(QuicFailed("QUIC handshake failed: timed out"))", "connect.quic_failed"},
  };
  // Ties the table to the enumeration: raising kKindCount stops the build until a row is added
  // here.
  static_assert(std::size(cases) == MeshError::kKindCount);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Checks two steps at once, kind to ErrorCode and ErrorCode to its text. The debug form is
    // printed on failure because the code alone may fit several kinds.
    EXPECT_EQ(proto::error_code_as_str(mesh_error_code(c.error)), c.code) << c.debug;
  }
}

TEST(MeshError, CodeFollowsTheKindWhateverTheText) {
  // A text that names another failure must not move the code.
  EXPECT_EQ(mesh_error_code(MeshError::tcp_failed("relay required but unavailable")),
            proto::ErrorCode::ConnectTcpFailed);
  // An empty payload does not change the code either.
  EXPECT_EQ(mesh_error_code(MeshError::server_error("")), proto::ErrorCode::SignalProtocol);
}

// Quotes and newlines in the payload are escaped, which keeps the debug form on one line.
TEST(MeshError, DebugFormQuotesThePayload) {
  // The expected side is a raw string, so its \" and \n are each two literal characters, while the
  // input holds a real quote and a real newline.
  EXPECT_EQ(MeshError::server_error("say \"hi\"\n").debug(), R"(ServerError("say \"hi\"\n"))");
  // Empty parentheses with quotes keep an empty payload distinct from a kind that has none.
  EXPECT_EQ(MeshError::tcp_failed("").debug(), R"(TcpFailed(""))");
}

}  // namespace
}  // namespace orb::mesh
