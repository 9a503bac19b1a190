/*
 * Makes a P-256 key and a certificate signed with it, then takes the SHA-256 digest of the result.
 * Key and certificate go into shared pointers as soon as they exist, so each early return frees
 * what was made so far, and copies of a DtlsCertificate share the same two objects. The order
 * matters: the digest covers the signature, so signing comes after every field is set and the
 * fingerprint last.
 */
#include "orb/webrtc/dtls_certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace orb::webrtc {

void DtlsCertificate::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void DtlsCertificate::CertificateFree::operator()(X509* certificate) const { X509_free(certificate); }

Fingerprint certificate_fingerprint(X509* certificate) {
  Fingerprint fingerprint{};
  unsigned length = 0;
  X509_digest(certificate, EVP_sha256(), fingerprint.data(), &length);
  return fingerprint;
}

tl::expected<DtlsCertificate, WebRtcError> DtlsCertificate::generate() {
  const auto failed = [] { return tl::unexpected(WebRtcError{"could not make the DTLS certificate"}); };
  DtlsCertificate made;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return failed();
  made.key_ = std::shared_ptr<EVP_PKEY>(key, KeyFree{});
  X509* certificate = X509_new();
  if (certificate == nullptr) return failed();
  made.certificate_ = std::shared_ptr<X509>(certificate, CertificateFree{});

  std::uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed();
  // Clears the top bit, leaving a 63-bit number: a first byte of 0xFF becomes 0x7F.
  serial[0] &= 0x7F;
  std::uint64_t serial_number = 0;
  for (std::uint8_t byte : serial) serial_number = (serial_number << 8) | byte;
  const std::string name = fmt::format("{:016x}", serial_number);

  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial_number);
  // A day back, for peers whose clocks run behind; the certificate lives one connection.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equal to subject makes it self-signed; the name is copied, so its entry must already be
  // in place.
  X509_set_issuer_name(certificate, subject);
  if (X509_set_pubkey(certificate, key) != 1) return failed();
  if (X509_sign(certificate, key, EVP_sha256()) <= 0) return failed();
  made.fingerprint_ = certificate_fingerprint(certificate);
  return made;
}

}  // namespace orb::webrtc
