// The QUIC transport values of an endpoint carried on a relay: its payload from the first
// packet, for each pair of address families.
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "orb/mesh/quic/transport_values.h"
#include "orb/mesh/turn/relay_socket.h"

namespace orb::mesh {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// The four payloads are the ones the next test expects from relay_socket_max_payload, one per pair
// of families. The same value must reach both the local send limit and the transport parameter
// told to the peer, or one direction could carry packets of another size.
TEST(QuicTransportValues, ARelayedEndpointUsesTheRelayPayloadFromTheStartAndNeverMore) {
  for (const std::uint16_t payload : {1425, 1413, 1405, 1393}) {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    ngtcp2_settings_default(&settings);
    ngtcp2_transport_params_default(&params);
    quic_transport_values_apply(relay_transport_values(payload), settings, params);
    EXPECT_EQ(settings.max_tx_udp_payload_size, payload);
    EXPECT_EQ(params.max_udp_payload_size, payload);
    // With path MTU discovery off, ngtcp2 sends no larger probes, so the starting payload stays
    // the ceiling.
    EXPECT_EQ(settings.no_pmtud, 1);
    EXPECT_EQ(settings.no_tx_udp_payload_size_shaping, 1);
  }
}

TEST(QuicTransportValues, TheRelayPayloadFollowsBothFamilies) {
  const auto v4 = udp::endpoint(make_address("198.19.0.10"), 3478);
  const auto v6 = udp::endpoint(make_address("fd19::10"), 3478);
  // An IPv6 second endpoint costs 12 bytes and an IPv6 first endpoint 20, so both together give
  // 1425 - 32 = 1393.
  EXPECT_EQ(relay_socket_max_payload(v4, v4), 1425);
  EXPECT_EQ(relay_socket_max_payload(v4, v6), 1413);
  EXPECT_EQ(relay_socket_max_payload(v6, v4), 1405);
  EXPECT_EQ(relay_socket_max_payload(v6, v6), 1393);
}

}  // namespace
}  // namespace orb::mesh
