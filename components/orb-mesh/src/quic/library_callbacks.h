// The QUIC library's callbacks on a connection: new and retired connection ids, the
// handshake's progress, stream data in and acknowledged, streams opened, closed and
// reset, credit extended and early data refused. Each turns the library's event into
// a change of the connection's state (quic/connection_state.h) and wakes its waiters;
// none of them fails the connection except when the stateless-reset token cannot be
// made.
#pragma once

#include <ngtcp2/ngtcp2.h>

namespace orb::mesh {

// The callback table for a connection of this side: the crypto layer's own callbacks
// for the handshake and packet protection, ours for everything else.
ngtcp2_callbacks quic_library_callbacks(bool server);

}  // namespace orb::mesh
