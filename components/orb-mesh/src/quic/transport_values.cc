/*
 * Produces the limits of a QUIC connection and writes them into the structures ngtcp2 reads when a
 * connection is created. quic_transport_values_apply sets only some of their fields, so both need
 * their ngtcp2 defaults beforehand.
 */
#include "orb/mesh/quic/transport_values.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

namespace orb::mesh {

QuicTransportValues quic_transport_values_default() { return QuicTransportValues{}; }

QuicTransportValues quic_transport_config_mtu(std::uint16_t payload) {
  QuicTransportValues values;
  // QUIC needs paths that carry 1200-byte datagrams, so a payload of 900 is raised to 1200 while
  // 1400 stays. The ceiling then rises if it would lie below the start.
  values.initial_mtu = std::max<std::size_t>(payload, 1200);
  values.max_mtu = std::max(values.max_mtu, values.initial_mtu);
  return values;
}

void quic_transport_values_apply(const QuicTransportValues& values, ngtcp2_settings& settings,
                                 ngtcp2_transport_params& params) {
  const auto nanoseconds = [](std::chrono::milliseconds value) {
    return static_cast<ngtcp2_duration>(value.count()) * NGTCP2_MILLISECONDS;
  };
  // The library starts every path at 1200 bytes and discovers upwards to this ceiling.
  settings.max_tx_udp_payload_size = std::max(values.max_mtu, values.initial_mtu);
  settings.no_pmtud = values.path_mtu_discovery ? 0 : 1;
  // Without discovery the path's payload is known: packets are built at it from the start
  // rather than at 1200 bytes.
  settings.no_tx_udp_payload_size_shaping = values.path_mtu_discovery ? 0 : 1;
  settings.max_stream_window = values.max_stream_window;
  settings.max_window = values.max_connection_window;
  // A handshake gets the same time limit as an idle connection.
  settings.handshake_timeout = nanoseconds(values.idle_timeout);

  params.initial_max_stream_data_bidi_local = values.stream_window;
  params.initial_max_stream_data_bidi_remote = values.stream_window;
  // With no window and no stream allowance, the peer cannot open unidirectional streams.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = values.connection_window;
  params.initial_max_streams_bidi = values.max_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = nanoseconds(values.idle_timeout);
  params.disable_active_migration = values.disable_migration ? 1 : 0;
  params.active_connection_id_limit = 4;
  // Tells the peer not to send datagrams larger than the fixed path payload.
  if (!values.path_mtu_discovery) params.max_udp_payload_size = settings.max_tx_udp_payload_size;
}

}  // namespace orb::mesh
