/*
 * Pins the exact text that relay errors show, one table row per case, each built through its
 * RelayError factory. Every row is rendered twice, by the free function and by the member, and
 * both must give the same string. Text that comes from the system or from a nested error is
 * computed rather than spelled out, so only the relay's own wording is fixed here.
 */
#include "orb/mesh/turn/relay_error.h"

#include <gtest/gtest.h>

namespace orb::mesh {
namespace {

// Takes IPv4 and IPv6 literals alike; make_address throws on a malformed one.
SocketAddress at(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port, 0};
}

const std::error_code kRefused = std::make_error_code(std::errc::connection_refused);
// The wording of a system error differs between platforms, so the expected strings append this
// instead of a literal. It must stay below kRefused, since globals in one file are initialised in
// order of definition.
const std::string kRefusedText = kRefused.message();

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in the table.
struct DisplayCase {
  const char* name;
  RelayError error;
  std::string text;
};

class RelayErrorDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(RelayErrorDisplay, ShowsItsFixedText) {
  EXPECT_EQ(relay_error_display(GetParam().error), GetParam().text);
  // Callers may use either form, so a change to one that misses the other fails here.
  EXPECT_EQ(GetParam().error.display(), GetParam().text);
}

// The rows also fix how arguments are shown: an IPv6 address is bracketed before its port, as in
// [fd19::10]:3478, while IPv4 is not; a request kind appears by its STUN method name; and the
// allocate row embeds the inner MeshError's own display text after the colon.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayErrorDisplay,
    ::testing::Values(
        DisplayCase{
            "bind", RelayError::bind(at("198.19.0.10", 3478), kRefused),
            "could not bind a socket to reach the relay at 198.19.0.10:3478: " + kRefusedText},
        DisplayCase{
            "allocate",
            RelayError::allocate(at("fd19::10", 3478),
                                 MeshError::relay_allocation_failed("TURN 401 missing realm")),
            "the relay at [fd19::10]:3478 did not allocate: " +
                MeshError::relay_allocation_failed("TURN 401 missing realm").display()},
        DisplayCase{"tcp_connect", RelayError::tcp_connect(at("198.19.0.10", 5349), kRefused),
                    "could not reach the relay at 198.19.0.10:5349 over TCP: " + kRefusedText},
        DisplayCase{
            "tls_handshake", RelayError::tls_handshake(at("198.19.0.10", 5349), kRefused),
            "the relay at 198.19.0.10:5349 did not complete a TLS handshake: " + kRefusedText},
        DisplayCase{"server_name", RelayError::server_name("bad name"),
                    "bad name is not a valid TLS server name"},
        DisplayCase{"tls_config", RelayError::tls_config("no ciphers"),
                    "could not build a TLS configuration for the relay: no ciphers"},
        DisplayCase{"no_trust_anchors", RelayError::no_trust_anchors(),
                    "this build has no TLS trust anchors, so it cannot verify a relay"},
        DisplayCase{"timeout_refresh", RelayError::timeout(RelayRequestKind::Refresh),
                    "the relay did not answer a Refresh in time"},
        DisplayCase{"refused_channel_bind_403",
                    RelayError::refused(RelayRequestKind::ChannelBind, 403),
                    "the relay refused a ChannelBind (error 403)"},
        DisplayCase{"send", RelayError::send(kRefused),
                    "could not send to the relay: " + kRefusedText},
        DisplayCase{"malformed_create_permission",
                    RelayError::malformed(RelayRequestKind::CreatePermission),
                    "the CreatePermission this device built is not a well-formed STUN message"},
        DisplayCase{"family_mismatch",
                    RelayError::family_mismatch(at("198.19.0.10", 49152), at("fd19::11", 5000)),
                    "a relay allocation at 198.19.0.10:49152 cannot carry a permission for "
                    "[fd19::11]:5000"},
        DisplayCase{"socket_gone", RelayError::socket_gone(),
                    "the relay socket is no longer running"},
        DisplayCase{"payload_size", RelayError::payload_size(1100),
                    "1100 bytes is not a usable QUIC payload size"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::mesh
