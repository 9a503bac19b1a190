/*
 * Initialises OpenSSL with its error strings and then libsodium behind a once flag, so concurrent
 * first callers wait until both are done.
 */
#include "crypto_provider.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <mutex>

#include "orb/crypto/sodium_init.h"

namespace orb::daemon {

void crypto_provider_install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    crypto::ensure_sodium();
  });
}

}  // namespace orb::daemon
