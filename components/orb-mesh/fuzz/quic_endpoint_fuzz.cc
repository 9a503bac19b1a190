// Arbitrary datagrams into a QUIC endpoint that accepts: each input is a run of
// datagrams, each a 2-byte big-endian length and that many bytes, all from one peer
// address. The endpoint must never crash, read past a datagram or hand out a
// connection whose key was not proven.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/endpoint.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

const orb::identity::DeviceSigningKey& server_key() {
  static const auto key = [] {
    std::array<std::uint8_t, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    return orb::identity::DeviceSigningKey::from_secret(secret);
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::mesh;
  static auto config = *quic_server_config_build(server_key());
  boost::asio::io_context context;
  const udp::endpoint peer(make_address("198.18.0.11"), 40001);
  auto pair = memory_datagram_pair(context.get_executor(), peer,
                                   udp::endpoint(make_address("198.18.0.12"), 40002));
  auto endpoint = *QuicEndpoint::create(context.get_executor(), std::move(pair.second), config);
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 2) {
    const std::size_t length = std::min<std::size_t>((input[0] << 8) | input[1], input.size() - 2);
    endpoint->receive_datagram(peer, input.subspan(2, length));
    input = input.subspan(2 + length);
    context.poll();
  }
  context.poll();
  endpoint->close(0, "");
  context.poll();
  return 0;
}
