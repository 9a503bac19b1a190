/*
 * Gives each transport a fixed text label, and wipes the cipher's receive key when a SessionCrypto
 * is destroyed.
 */
#include "orb/share/transfer/incoming_offer.h"

#include <string.h>

namespace orb::share {

std::string_view transport_label(Transport transport) {
  switch (transport) {
    case Transport::Tcp:
      return "tcp";
    case Transport::RadioProxy:
      return "radio-proxy";
    case Transport::Quic:
      return "quic";
  }
  return "tcp";
}

SessionCrypto::~SessionCrypto() {
  // explicit_bzero, because the compiler may drop a plain memset on memory that is about to go
  // away.
  if (cipher) explicit_bzero(cipher->receive_key.data(), cipher->receive_key.size());
}

}  // namespace orb::share
