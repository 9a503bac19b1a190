/*
 * Loads CA certificates from PEM text, builds the TLS client context for a relay connection and
 * ties a session to the name its certificate must match. A caller loads roots, passes them to the
 * context builder, parses the server name, then binds that name to a session made from the context
 * before the handshake starts.
 */
#include "orb/mesh/turn/relay_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <memory>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"

namespace orb::mesh {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::shared_ptr<X509> shared_certificate(X509* certificate) {
  return std::shared_ptr<X509>(certificate, X509_free);
}

// Every certificate of a PEM text; `ignored` counts the blocks that are not one.
std::vector<std::shared_ptr<X509>> certificates_of(Bio bio, std::size_t& ignored) {
  std::vector<std::shared_ptr<X509>> certificates;
  while (true) {
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate != nullptr) {
      certificates.push_back(shared_certificate(certificate));
      continue;
    }
    // The newest entry says why this read failed. The queue is emptied right after, or the next
    // read could be judged by a stale reason.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // The end of the text; anything else is a block that did not parse.
    if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || error == 0) break;
    // Reading goes on after a damaged block: with three blocks, the second holding invalid
    // certificate bytes, two certificates come back and the count is 1.
    ++ignored;
  }
  return certificates;
}

std::string openssl_error_text() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return text;
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  // Running one step past the end closes the last label with the same test that a dot triggers.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // An empty label must be refused first, since the next line indexes back from i. For
      // "a-b.org" at i = 3 the label is 3 long, and the characters checked are name[2] and
      // name[0].
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) == 0 && c != '-') return false;
    ++label;
  }
  return true;
}

}  // namespace

tl::expected<RelayTrustAnchors, RelayError> relay_tls_load_roots_from(
    const std::filesystem::path& bundle) {
  std::size_t ignored = 0;
  RelayTrustAnchors anchors;
  Bio bio(BIO_new_file(bundle.c_str(), "r"));
  std::string errors;
  if (bio) {
    anchors.certificates = certificates_of(std::move(bio), ignored);
  } else {
    errors = fmt::format("could not open {}: {}", bundle.native(), openssl_error_text());
  }
  // A bundle that cannot be opened and one without a readable certificate end in the same error;
  // only the log tells them apart. A partly damaged bundle still succeeds.
  if (anchors.certificates.empty()) {
    if (errors.empty()) errors = fmt::format("{} certificate(s) did not parse", ignored);
    log::warn(kTurnSocketLogTarget, "no usable CA certificates in the platform trust store",
              {{"errors", errors}});
    return tl::unexpected(RelayError::no_trust_anchors());
  }
  log::debug(kTurnSocketLogTarget, "loaded the platform trust store",
             {{"added", anchors.certificates.size()}, {"ignored", ignored}});
  return anchors;
}

std::size_t relay_tls_pem_certificate_count(std::string_view pem) {
  std::size_t ignored = 0;
  return certificates_of(Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))), ignored)
      .size();
}

// This is the file path built into OpenSSL; the SSL_CERT_FILE environment variable is not
// consulted here.
tl::expected<RelayTrustAnchors, RelayError> relay_tls_load_platform_roots() {
  return relay_tls_load_roots_from(X509_get_default_cert_file());
}

tl::expected<std::shared_ptr<boost::asio::ssl::context>, RelayError> relay_tls_client_config(
    RelayTrustAnchors roots, const std::vector<std::string>& extra_roots_pem) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return tl::unexpected(RelayError::tls_config(openssl_error_text()));
  }
  for (const auto& pem : extra_roots_pem) {
    std::size_t ignored = 0;
    auto extra = certificates_of(Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))),
                                 ignored);
    if (extra.empty()) {
      return tl::unexpected(RelayError::tls_config("an extra trust anchor holds no certificate"));
    }
    roots.certificates.insert(roots.certificates.end(), extra.begin(), extra.end());
  }
  // The store belongs to the context, and adding takes its own reference, so the list may be
  // destroyed afterwards.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  for (const auto& certificate : roots.certificates) {
    // The same certificate twice (a bundle and a test CA both naming it) is no fault.
    if (X509_STORE_add_cert(store, certificate.get()) != 1) ERR_clear_error();
  }
  // Peer verification covers the certificate chain; the name is checked only once
  // relay_tls_bind_name has set it on the session.
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// The address form is tried first because a dotted IPv4 text would also pass as a host name.
tl::expected<RelayTlsName, RelayError> relay_tls_name_parse(std::string_view name) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return RelayTlsAddressName{address.to_string()};
  if (is_dns_name(name)) return RelayTlsDnsName{std::string(name)};
  return tl::unexpected(RelayError::server_name(std::string(name)));
}

bool relay_tls_bind_name(SSL* session, const RelayTlsName& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(session);
  // An address is matched against the certificate's IP entries and sends no server name, as that
  // TLS extension carries host names only.
  if (const auto* address = std::get_if<RelayTlsAddressName>(&name)) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, address->address.c_str()) == 1;
  }
  const auto& dns = std::get<RelayTlsDnsName>(name).name;
  if (SSL_set_tlsext_host_name(session, dns.c_str()) != 1) return false;
  return X509_VERIFY_PARAM_set1_host(param, dns.c_str(), dns.size()) == 1;
}

}  // namespace orb::mesh
