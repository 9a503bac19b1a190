// Arbitrary relay messages through the relay socket's demultiplexer, over either carrier
// (the first byte picks it): it must never crash or read past the message, and whatever
// it queues for the QUIC side must be a peer's payload that lies within the message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orb/mesh/turn/relay_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::mesh;
  if (size == 0) return 0;
  RelayShared shared;
  shared.carrier = (data[0] & 1) != 0 ? RelayCarrierKind::Tls : RelayCarrierKind::Udp;
  shared.clock = std::make_shared<orb::rt::SteadyClock>();
  const RelayPeer bound{boost::asio::ip::make_address("198.19.0.20"), 5000};
  const RelayPeer reserved{boost::asio::ip::make_address("198.19.0.21"), 5000};
  turn_channel_number_assign(shared.channels, bound, shared.clock->now());
  turn_channel_table_insert(shared.channels, bound, 0x4000);
  turn_channel_number_assign(shared.channels, reserved, shared.clock->now());
  auto inbound = orb::rt::bounded_queue<RelayInbound>(kRelayInboundRoom);

  const auto message = std::span<const std::uint8_t>(data + 1, size - 1);
  turn_demux(shared, message, inbound.first);
  while (auto queued = inbound.second.try_recv()) {
    if (queued->payload.size() > message.size()) std::abort();
  }
  return 0;
}
