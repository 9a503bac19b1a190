// The self-signed P-256 certificate a peer presents in its DTLS handshake, made fresh
// for each connection, with the SHA-256 fingerprint its session description announces.
#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "orb/webrtc/session_description.h"
#include "orb/webrtc/webrtc_error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace orb::webrtc {

class DtlsCertificate {
 public:
  static tl::expected<DtlsCertificate, WebRtcError> generate();

  EVP_PKEY* key() const { return key_.get(); }
  X509* certificate() const { return certificate_.get(); }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  struct CertificateFree {
    void operator()(X509* certificate) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
  Fingerprint fingerprint_{};
};

// SHA-256 over the certificate's DER form.
Fingerprint certificate_fingerprint(X509* certificate);

}  // namespace orb::webrtc
