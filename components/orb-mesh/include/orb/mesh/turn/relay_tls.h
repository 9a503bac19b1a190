// TLS towards a relay reached over TCP: the trust anchors its certificate is checked
// against (the platform's store, plus the PEM certificates of a test CA where a test
// names one; verification is never switched off), the client configuration (TLS 1.3 and
// 1.2, no client certificate) and the name the certificate must carry.
#pragma once

#include <openssl/types.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "orb/mesh/turn/relay_error.h"

namespace orb::mesh {

// Parsed certificates, shared: a configuration built from them holds its own references.
struct RelayTrustAnchors {
  std::vector<std::shared_ptr<X509>> certificates;
};

// Reads every certificate of a PEM bundle; none usable is NoTrustAnchors (and one WARN).
tl::expected<RelayTrustAnchors, RelayError> relay_tls_load_roots_from(
    const std::filesystem::path& bundle);
// The platform's store, loaded anew on every call.
tl::expected<RelayTrustAnchors, RelayError> relay_tls_load_platform_roots();

// How many certificates a PEM text holds.
std::size_t relay_tls_pem_certificate_count(std::string_view pem);

using RelayRootsLoader = std::function<tl::expected<RelayTrustAnchors, RelayError>()>;

// The anchors and, added to them, `extra_roots_pem` (each a PEM text of one or more
// certificates); an extra text that holds no certificate is TlsConfig.
tl::expected<std::shared_ptr<boost::asio::ssl::context>, RelayError> relay_tls_client_config(
    RelayTrustAnchors roots, const std::vector<std::string>& extra_roots_pem = {});

// What the relay's certificate is checked for: an IP address (sent without SNI) or a
// DNS name (sent as SNI). Anything else is ServerName.
struct RelayTlsAddressName {
  std::string address;
};
struct RelayTlsDnsName {
  std::string name;
};
using RelayTlsName = std::variant<RelayTlsAddressName, RelayTlsDnsName>;

tl::expected<RelayTlsName, RelayError> relay_tls_name_parse(std::string_view name);

// Sets SNI and the verification name on one TLS session; false when OpenSSL refuses.
bool relay_tls_bind_name(SSL* session, const RelayTlsName& name);

}  // namespace orb::mesh
