// The device's QUIC transfer endpoint: the UDP endpoint on the transfer port that dials
// QUIC peers and accepts their connections, serving this device's key, and the strand
// it runs on. Every use of the endpoint and of the connections and streams it gives out
// happens on that strand; callers on other executors hop onto it for the whole of their
// QUIC work and hand the last connection handle over with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <system_error>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/error.h"

namespace orb::share {

struct QuicTransferEndpoint {
  boost::asio::any_io_executor strand;
  std::shared_ptr<mesh::QuicEndpoint> endpoint;

  tl::expected<boost::asio::ip::udp::endpoint, std::error_code> local_address() const {
    return endpoint->local_address();
  }
};

// Binds the transfer endpoint on `address` (port 0 lets the system choose) on a new
// strand of `executor`, serving `key`.
tl::expected<QuicTransferEndpoint, mesh::QuicError> quic_transfer_endpoint_start(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& address,
    const identity::DeviceSigningKey& key);

}  // namespace orb::share
