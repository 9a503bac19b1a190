// Every transport value a QUIC connection of the service runs with, in one place. The
// QUIC library's own defaults are zero (no idle timeout, no streams, no flow-control
// credit), so nothing is left to them: each endpoint starts from
// quic_transport_values_default() and a test may shorten the idle timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct ngtcp2_settings;
struct ngtcp2_transport_params;

namespace orb::mesh {

// What an endpoint spends on handshakes it did not start. Every Initial with a fresh
// connection id would otherwise build a connection and run the key exchange and both
// signatures, and its source address can be forged. Past `retry_above` handshakes in
// progress, or once new handshakes come faster than `initials_per_second` (in bursts of
// `initial_burst`), an Initial without an address token gets a Retry instead, which
// costs no state; only a peer that receives at its claimed address can come back with
// the token. At most `max_total` server handshakes run at once, and `max_per_address`
// from one address whose client proved it receives there (a forged Initial cannot spend
// an honest device's share); an Initial past either is answered with a refusal at once. A server
// handshake that has not completed after `handshake_timeout` ends.
struct QuicHandshakeLimits {
  std::size_t retry_above = 16;
  std::size_t max_total = 64;
  std::size_t max_per_address = 8;
  std::size_t initials_per_second = 50;
  std::size_t initial_burst = 50;
  std::chrono::milliseconds token_lifetime{10'000};
  std::chrono::milliseconds handshake_timeout{5'000};

  bool operator==(const QuicHandshakeLimits&) const = default;
};

struct QuicTransportValues {
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};  // a PING when the link has been quiet this long
  std::uint64_t max_bidi_streams = 128;          // extended by one as each peer stream closes
  std::uint64_t stream_window = 1 << 20;             // initial per-stream receive window
  std::uint64_t max_stream_window = 16ull << 20;     // auto-tuning ceiling per stream
  std::uint64_t connection_window = 4ull << 20;      // initial connection receive window
  std::uint64_t max_connection_window = 32ull << 20;  // auto-tuning ceiling per connection
  bool disable_migration = true;
  std::size_t initial_mtu = 1200;  // path payload the first flights use
  std::size_t max_mtu = 1452;      // path MTU discovery probes up to this payload
  // Off: every datagram stays within max_mtu, which is also the max_udp_payload_size the
  // endpoint announces (a relay path, whose payload is known and cannot grow).
  bool path_mtu_discovery = true;
  // Bytes a send half may have written but not yet acknowledged before write suspends.
  std::size_t send_bound = 4u << 20;
  // The same, over every send half of the connection together: a batch's files in
  // flight hold about this much unacknowledged, not send_bound each. A half that holds
  // nothing unacknowledged may still write once.
  std::size_t connection_send_bound = 8u << 20;
  // Datagrams one send or receive batch carries at most.
  std::size_t batch_datagrams = 64;
  QuicHandshakeLimits handshakes;

  bool operator==(const QuicTransportValues&) const = default;
};

QuicTransportValues quic_transport_values_default();

// The defaults with the initial path payload set to `payload`, never below 1200 (the
// smallest datagram QUIC allows).
QuicTransportValues quic_transport_config_mtu(std::uint16_t payload);

// Fills the library's settings and transport parameters from the values (after the
// library's own defaults have been applied).
void quic_transport_values_apply(const QuicTransportValues& values, ngtcp2_settings& settings,
                                 ngtcp2_transport_params& params);

}  // namespace orb::mesh
