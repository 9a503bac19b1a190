// The process-wide port of the QUIC listener: set while a QUIC listener is bound, zero
// while none is. Advertising reads it once, to say whether QUIC answers on the
// advertised transfer port. A plain cell below both the QUIC transport and discovery,
// so that advertising needs nothing of the transport.
#pragma once

#include <cstdint>

namespace orb::mesh {

void quic_listener_port_set(std::uint16_t port);
void quic_listener_port_clear();
// True when a listener port is set (non-zero) and equals `port`.
bool quic_listener_port_is(std::uint16_t port);

}  // namespace orb::mesh
