// The process-wide set-up of the TLS library that every QUIC configuration relies on.
// Called first thing at service start; later calls (and concurrent ones) wait for the
// first and do nothing more. A library that cannot be set up is logged, not fatal:
// building a configuration then fails with the library's own error.
#pragma once

namespace orb::mesh {

void crypto_provider_install_once();

}  // namespace orb::mesh
