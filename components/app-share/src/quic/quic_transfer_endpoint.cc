/*
 * Starts the mesh QUIC listener on a new strand and returns strand and endpoint as one value; a
 * listener error is passed on unchanged.
 */
#include "orb/share/quic/quic_transfer_endpoint.h"

#include <boost/asio/strand.hpp>

#include "orb/mesh/quic/accept.h"
#include "orb/mesh/quic/dial.h"

namespace orb::share {

tl::expected<QuicTransferEndpoint, mesh::QuicError> quic_transfer_endpoint_start(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::udp::endpoint& address,
    const identity::DeviceSigningKey& key) {
  boost::asio::any_io_executor strand = boost::asio::make_strand(executor);
  // Passed without a move, because the same strand goes into the result below.
  auto endpoint = mesh::quic_transfer_listener_start(strand, address, key);
  if (!endpoint) return tl::make_unexpected(std::move(endpoint.error()));
  return QuicTransferEndpoint{std::move(strand), std::move(*endpoint)};
}

}  // namespace orb::share
