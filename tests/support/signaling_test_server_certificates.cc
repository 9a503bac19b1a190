// The test CA of the signaling test server: a CA and a server certificate it signed,
// made with OpenSSL at start.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/signaling_test_server.h"

namespace orb::test {
namespace {

// Builds a short-lived certificate chain in memory: a self-signed CA and a localhost server
// certificate signed with the CA's key, handed back as PEM text. Both P-256 keys are made first,
// then the CA, because the server certificate takes its issuer name and signature from it; pem_of
// turns the results into strings. Keys and certificates sit in unique_ptrs with the deleters
// below, so they are freed when a later step throws.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("test CA: bad certificate extension");
  // The certificate gets a copy, appended at the end of its list (-1), so the extension made above
  // still belongs to this function and must be freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A null `issuer` gives a self-signed CA, and `issuer_key` must then be the certificate's own key.
// With an issuer the result is a server certificate, the only case that uses `alt_names`.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial, const std::string& alt_names = {}) {
  Cert cert(X509_new());
  // X.509 versions are encoded from zero: 2 means v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps a peer whose clock runs slightly behind from rejecting it
  // as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The subject name must be complete by now: a CA copies its issuer name from its own subject.
  X509* signer = issuer == nullptr ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the certificate's public key, so the key has to be set before this.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
  }
  // The signature covers all the fields and extensions, so signing comes last.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("test CA: signing failed");
  }
  return cert;
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the bytes are copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificateAuthority make_test_certificate_authority(const std::vector<std::string>& names) {
  std::string alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& name : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    alt_names += (ec ? ",DNS:" : ",IP:") + name;
  }
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) throw std::runtime_error("test CA: key generation failed");
  auto ca = make_certificate(ca_key.get(), "veltrino test CA", nullptr, ca_key.get(), 1);
  auto server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, alt_names);
  TestCertificateAuthority authority;
  authority.ca_certificate_pem = pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, ca.get()); });
  authority.server_certificate_pem =
      pem_of([&](BIO* bio) { PEM_write_bio_X509(bio, server.get()); });
  authority.server_key_pem = pem_of([&](BIO* bio) {
    PEM_write_bio_PrivateKey(bio, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return authority;
}

}  // namespace orb::test
