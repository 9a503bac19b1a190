// Stand-in for the QUIC transfer endpoint until the QUIC transport exists: a bound,
// non-blocking UDP socket holds the port that the endpoint will serve, so the transfer
// port pair (TCP and UDP on one number) is already reserved and advertised correctly.
// It speaks no QUIC and reads no datagrams. Also here: the process-wide record of the
// QUIC transfer listener's port, which the signaling registration reads to decide
// whether to announce QUIC.
//
// The QUIC transport replaces this file; its callers use only the names below.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

#include "orb/proto/unique_fd.h"

namespace orb::share {

// The transfer endpoint: owns its UDP socket; dropping it releases the port.
class QuicEndpoint {
 public:
  explicit QuicEndpoint(proto::UniqueFd socket) : socket_(std::move(socket)) {}

  // The bound address; fails only when the system cannot report it.
  tl::expected<boost::asio::ip::udp::endpoint, std::error_code> local_address() const;
  int native_handle() const { return socket_.get(); }

 private:
  proto::UniqueFd socket_;
};

struct QuicBindError {
  boost::asio::ip::udp::endpoint address;
  std::error_code cause;

  // "could not bind a QUIC endpoint to {address}: {system error}"
  std::string display() const;
  bool operator==(const QuicBindError&) const = default;
};

// Binds the transfer endpoint on `address` (port 0 lets the system choose) and logs
// "QUIC endpoint listening" with the bound address.
tl::expected<QuicEndpoint, QuicBindError> quic_transfer_listener_start(
    const boost::asio::ip::udp::endpoint& address);

// Records `port` as the process's QUIC transfer listener port; replacing a different
// recorded port is logged.
void quic_listener_port_set(std::uint16_t port);
// No QUIC transfer listener from now on.
void quic_listener_port_clear();
// Whether `port` is the recorded listener port; never true for 0.
bool quic_listener_port_is(std::uint16_t port);
// The recorded listener port, none when no QUIC transfer listener is bound.
std::optional<std::uint16_t> quic_listener_port();

}  // namespace orb::share
