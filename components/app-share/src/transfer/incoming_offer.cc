#include "orb/share/transfer/incoming_offer.h"

#include <string.h>

namespace orb::share {

SessionCrypto::~SessionCrypto() {
  if (cipher) explicit_bzero(cipher->receive_key.data(), cipher->receive_key.size());
}

}  // namespace orb::share
