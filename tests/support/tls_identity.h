// A server certificate and its private key, both PEM, for the test servers that speak TLS.
#pragma once

#include <string>

namespace orb::test {

struct TlsIdentityPem {
  std::string certificate_pem;
  std::string key_pem;
};

}  // namespace orb::test
