/*
 * Binds the TCP listener and the QUIC endpoint of a device to the same port number. The kernel
 * picks a free UDP port, and TCP then has to get that number too; if not, another pair is drawn,
 * up to a fixed number of attempts. When no pair comes together, TCP alone is bound to whatever
 * port is free. The binding steps are callables in TransferPortBinder, which the caller supplies.
 */
#include "orb/share/receive/transfer_port_pair.h"

#include <string>

#include "orb/log/log.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

// A QUIC endpoint with the TCP listener on its port number, or none when drawing
// stopped or ran out of attempts.
std::optional<TransferPortPair> draw_port_pair(const ShareConfig& settings,
                                               const TransferPortBinder& binder) {
  if (!binder.start_quic) return std::nullopt;
  const boost::asio::ip::udp::endpoint any_port(boost::asio::ip::address_v4::any(), 0);
  // Only a failed TCP bind leads to another draw. A QUIC endpoint that cannot start or tell its
  // address ends the drawing at once.
  for (int attempt = 1; attempt <= kTransferPortPairAttempts; ++attempt) {
    auto endpoint = binder.start_quic(any_port);
    if (!endpoint) {
      const std::string error = endpoint.error().display();
      log::warn(kManagerLogTarget, "could not bind a QUIC endpoint; transfers will be TCP only",
                {{"error", error}});
      return std::nullopt;
    }
    const auto address = binder.quic_local_address(*endpoint);
    if (!address) {
      const std::string error = address.error().message();
      log::warn(kManagerLogTarget, "a bound QUIC endpoint has no readable address",
                {{"error", error}});
      return std::nullopt;
    }
    const std::uint16_t quic_port = address->port();
    auto tcp = binder.bind_tcp(settings, quic_port);
    if (tcp) return TransferPortPair{std::move(*tcp), std::move(*endpoint)};

    const std::string error = tcp.error().message();
    log::debug(kManagerLogTarget, "the QUIC port is taken on TCP; drawing another pair",
               {{"attempt", attempt}, {"quic_port", quic_port}, {"error", error}});
    // The endpoint goes out of scope here, closing its socket, and its UDP port is
    // released before the next draw.
  }
  return std::nullopt;
}

}  // namespace

// Sets only start_quic; the other callables keep the values a new TransferPortBinder has. The
// executor and key are captured by copy, so the binder does not depend on the caller's references.
TransferPortBinder transfer_port_binder(const boost::asio::any_io_executor& executor,
                                        const identity::DeviceSigningKey& key) {
  TransferPortBinder binder;
  binder.start_quic = [executor, key](const boost::asio::ip::udp::endpoint& address) {
    return quic_transfer_endpoint_start(executor, address, key);
  };
  return binder;
}

tl::expected<TransferPortPair, std::error_code> transfer_port_pair_bind(
    const ShareConfig& settings, const TransferPortBinder& binder) {
  if (auto pair = draw_port_pair(settings, binder)) return std::move(*pair);

  log::warn(kManagerLogTarget, "no matching TCP/UDP port pair; this device will not advertise QUIC");
  // Port 0 lets the kernel choose. A failure here is the only one returned to the caller, since
  // trouble with QUIC merely leaves the pair without an endpoint.
  auto tcp = binder.bind_tcp(settings, 0);
  if (!tcp) return tl::make_unexpected(tcp.error());
  return TransferPortPair{std::move(*tcp), std::nullopt};
}

}  // namespace orb::share
