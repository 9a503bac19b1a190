#include "orb/mesh/quic/crypto_provider.h"

#include <gnutls/gnutls.h>

#include <mutex>

#include "orb/log/log.h"

namespace orb::mesh {
namespace {

constexpr std::string_view kTarget = "orb_mesh::crypto_provider";

void mesh_install_crypto_provider() {
  const int result = gnutls_global_init();
  if (result == GNUTLS_E_SUCCESS) {
    log::emit(log::Level::Debug, kTarget,
              "installed the TLS library's process-wide state as the default provider");
    return;
  }
  log::emit(log::Level::Warn, kTarget,
            "no default TLS provider is installed; TLS will fail on first use",
            {{"error", gnutls_strerror(result)}});
}

}  // namespace

void crypto_provider_install_once() {
  static std::once_flag once;
  std::call_once(once, mesh_install_crypto_provider);
}

}  // namespace orb::mesh
