// The device's transfer port: peers reach this device on one port number, TCP for
// byte-stream transfers and UDP for the QUIC endpoint, and the device advertises that
// single number. The system chooses a free UDP port, TCP is then bound on the same
// number, and a fresh pair is drawn when that TCP port is taken (at most 8 draws).
// Without a pair the device runs on TCP alone, on a port the system chooses, and does
// not advertise QUIC. Only a failure to get any TCP listener is an error; the caller
// cannot run transfers then.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <tl/expected.hpp>

#include "orb/share/quic_endpoint_standin.h"
#include "orb/share/share_config.h"
#include "orb/share/tcp_transfer_listener.h"

namespace orb::share {

inline constexpr int kTransferPortPairAttempts = 8;

struct TransferPortPair {
  TcpTransferListener tcp;
  // Present only when it is bound on the TCP listener's port number.
  std::optional<QuicEndpoint> quic;
};

// The socket operations the binding is made of. The system's are the default; tests
// replace one to make the system behave in a way it will not on demand (a UDP port
// whose number is always taken on TCP, an endpoint whose address cannot be read).
struct TransferPortBinder {
  std::function<tl::expected<QuicEndpoint, QuicBindError>(const boost::asio::ip::udp::endpoint&)>
      start_quic = quic_transfer_listener_start;
  std::function<tl::expected<boost::asio::ip::udp::endpoint, std::error_code>(const QuicEndpoint&)>
      quic_local_address = [](const QuicEndpoint& endpoint) { return endpoint.local_address(); };
  std::function<tl::expected<TcpTransferListener, std::error_code>(const ShareConfig&,
                                                                   std::uint16_t)>
      bind_tcp = share_bind_tcp_listener;
};

// The pair, or TCP alone when no pair could be had; fails with the error of the last
// TCP bind when not even a TCP listener could be created. Logs under
// "app_share::manager" why QUIC was given up.
tl::expected<TransferPortPair, std::error_code> transfer_port_pair_bind(
    const ShareConfig& settings, const TransferPortBinder& binder = {});

}  // namespace orb::share
