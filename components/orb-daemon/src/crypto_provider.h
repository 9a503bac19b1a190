// The process-wide cryptographic set-up every TLS client and transfer endpoint relies
// on, done once before anything else runs. Later calls do nothing.
#pragma once

namespace orb::daemon {

void crypto_provider_install_once();

}  // namespace orb::daemon
