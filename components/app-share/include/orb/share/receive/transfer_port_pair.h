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

#include "orb/share/quic/quic_transfer_endpoint.h"
#include "orb/share/core/share_config.h"
#include "orb/share/receive/tcp_transfer_listener.h"

namespace orb::share {

inline constexpr int kTransferPortPairAttempts = 8;

struct TransferPortPair {
  TcpTransferListener tcp;
  // Present only when it is bound on the TCP listener's port number.
  std::optional<QuicTransferEndpoint> quic;
};

// The socket operations the binding is made of. The system's are the default (QUIC
// only once start_quic is set, see transfer_port_binder); tests replace one to make the
// system behave in a way it will not on demand (a UDP port whose number is always
// taken on TCP, an endpoint whose address cannot be read).
struct TransferPortBinder {
  // Empty: no QUIC endpoint, TCP alone.
  std::function<tl::expected<QuicTransferEndpoint, mesh::QuicError>(
      const boost::asio::ip::udp::endpoint&)>
      start_quic;
  std::function<tl::expected<boost::asio::ip::udp::endpoint, std::error_code>(
      const QuicTransferEndpoint&)>
      quic_local_address = [](const QuicTransferEndpoint& endpoint) {
        return endpoint.local_address();
      };
  std::function<tl::expected<TcpTransferListener, std::error_code>(const ShareConfig&,
                                                                   std::uint16_t)>
      bind_tcp = share_bind_tcp_listener;
};

// The system's binder with the QUIC endpoint on a strand of `executor`, serving `key`.
TransferPortBinder transfer_port_binder(const boost::asio::any_io_executor& executor,
                                        const identity::DeviceSigningKey& key);

// The pair, or TCP alone when no pair could be had; fails with the error of the last
// TCP bind when not even a TCP listener could be created. Logs under
// "app_share::manager" why QUIC was given up.
tl::expected<TransferPortPair, std::error_code> transfer_port_pair_bind(
    const ShareConfig& settings, const TransferPortBinder& binder = {});

}  // namespace orb::share
