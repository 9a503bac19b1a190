/*
 * Binds a non-blocking UDP socket and wraps it as the QUIC endpoint, and separately keeps the port
 * of the current transfer listener in one process-wide atomic. Starting a listener does not record
 * its port: that takes a call to quic_listener_port_set, and quic_listener_port_clear undoes it.
 */
#include "orb/share/quic_endpoint_standin.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>

#include "orb/log/log.h"
#include "socket_address.h"

namespace orb::share {
namespace {

constexpr std::string_view kQuicTarget = "orb_mesh::connection::quic";

// 0 when no listener is recorded.
std::atomic<std::uint16_t> recorded_listener_port{0};

}  // namespace

// Asks the socket itself, so after a bind to port 0 this gives the port the system picked.
tl::expected<boost::asio::ip::udp::endpoint, std::error_code> QuicEndpoint::local_address() const {
  return socket_local_endpoint<boost::asio::ip::udp::endpoint>(socket_.get());
}

std::string QuicBindError::display() const {
  return fmt::format("could not bind a QUIC endpoint to {}: {}", socket_address_text(address),
                     cause.message());
}

tl::expected<QuicEndpoint, QuicBindError> quic_transfer_listener_start(
    const boost::asio::ip::udp::endpoint& address) {
  const int family = address.protocol().family();
  proto::UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return tl::make_unexpected(QuicBindError{address, last_socket_error()});
  if (::bind(socket.get(), address.data(), static_cast<socklen_t>(address.size())) != 0) {
    return tl::make_unexpected(QuicBindError{address, last_socket_error()});
  }
  QuicEndpoint endpoint(std::move(socket));
  const auto bound = endpoint.local_address();
  // A failed address lookup only leaves the log field empty; the endpoint is returned all the
  // same.
  const std::string bound_text = bound ? socket_address_text(*bound) : std::string();
  log::debug(kQuicTarget, "QUIC endpoint listening", {{"bound", bound_text}});
  return endpoint;
}

void quic_listener_port_set(std::uint16_t port) {
  // The exchange reads and replaces in one step, so of two concurrent setters each sees exactly
  // the port it replaced.
  const std::uint16_t previous = recorded_listener_port.exchange(port);
  if (previous != 0 && previous != port) {
    log::debug(kQuicTarget, "a new QUIC transfer listener replaced the previous one",
               {{"previous", previous}, {"port", port}});
  }
}

void quic_listener_port_clear() {
  recorded_listener_port.store(0);
}

bool quic_listener_port_is(std::uint16_t port) {
  // Port 0 has to be ruled out first, or it would match the mark for no listener.
  return port != 0 && recorded_listener_port.load() == port;
}

std::optional<std::uint16_t> quic_listener_port() {
  // Loaded once, so the value tested is the value returned.
  const std::uint16_t port = recorded_listener_port.load();
  if (port == 0) return std::nullopt;
  return port;
}

}  // namespace orb::share
