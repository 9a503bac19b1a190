/*
 * Initialises GnuTLS for the whole process at most once, logging whether that worked.
 */
#include "orb/mesh/quic/crypto_provider.h"

#include <gnutls/gnutls.h>

#include <mutex>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {
namespace {


void mesh_install_crypto_provider() {
  const int result = gnutls_global_init();
  if (result == GNUTLS_E_SUCCESS) {
    log::emit(log::Level::Debug, kCryptoProviderLogTarget,
              "installed the TLS library's process-wide state as the default provider");
    return;
  }
  log::emit(log::Level::Warn, kCryptoProviderLogTarget,
            "no default TLS provider is installed; TLS will fail on first use",
            {{"error", gnutls_strerror(result)}});
}

}  // namespace

void crypto_provider_install_once() {
  // A failed attempt also uses up the flag, because the function logs and returns normally; later
  // calls do not try again.
  static std::once_flag once;
  std::call_once(once, mesh_install_crypto_provider);
}

}  // namespace orb::mesh
