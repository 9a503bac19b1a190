// The endpoint's decision on an Initial that names no connection it knows: take it (start
// a server handshake), answer with a Retry that carries an address token, refuse it at
// once, or drop it. The limits are the endpoint's QuicHandshakeLimits; the counts of
// handshakes in progress come from the endpoint, which owns the connections.
//
// Tokens are sealed with a secret of this endpoint's own (made at start, never kept), and
// bind the client's address and the connection id it first chose; they expire after the
// limits' token lifetime. Everything here runs on the endpoint's executor.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orb/mesh/quic/transport_values.h"

namespace orb::mesh {

struct HandshakeCounts {
  std::size_t total = 0;  // server handshakes in progress on the endpoint
  // Of those, the ones whose client proved it receives at the Initial's source address
  // (it came back with a Retry token). Only those count for an address: a forged Initial
  // could otherwise spend an honest device's share.
  std::size_t from_address = 0;
};

class QuicHandshakeGuard {
 public:
  enum class Verdict { Take, Retry, Refuse, Drop };
  struct Decision {
    Verdict verdict = Verdict::Drop;
    // Take after a Retry: the connection id of the client's first Initial.
    std::optional<ngtcp2_cid> original_dcid;
  };

  explicit QuicHandshakeGuard(QuicHandshakeLimits limits);

  // Logs (DEBUG) every Retry, refusal and drop it decides on.
  Decision decide(const ngtcp2_pkt_hd& header, const boost::asio::ip::udp::endpoint& from,
                  HandshakeCounts counts, ngtcp2_tstamp now);

  // The Retry packet answering `header`, written into `out`; 0 when it cannot be made.
  std::size_t write_retry(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& header,
                          const boost::asio::ip::udp::endpoint& from, ngtcp2_tstamp now);
  // A CONNECTION_CLOSE (CONNECTION_REFUSED) in an Initial packet; 0 when it cannot be made.
  static std::size_t write_refusal(std::span<std::uint8_t> out, const ngtcp2_pkt_hd& header);

  const QuicHandshakeLimits& limits() const { return limits_; }

 private:
  bool take_rate(ngtcp2_tstamp now);

  QuicHandshakeLimits limits_;
  std::array<std::uint8_t, 32> secret_{};
  double tokens_;
  ngtcp2_tstamp refilled_at_ = 0;
};

// Now on the clock the connections' timers use.
ngtcp2_tstamp quic_timestamp_now();

}  // namespace orb::mesh
