// One atomic cell for the whole process.
#include "orb/mesh/net/quic_listener_port.h"

#include <atomic>

namespace orb::mesh {
namespace {

std::atomic<std::uint16_t> listener_port{0};

}  // namespace

void quic_listener_port_set(std::uint16_t port) { listener_port.store(port); }
void quic_listener_port_clear() { listener_port.store(0); }

bool quic_listener_port_is(std::uint16_t port) {
  const auto current = listener_port.load();
  return current != 0 && current == port;
}

}  // namespace orb::mesh
