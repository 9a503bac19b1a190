// coturn on a server namespace of a fresh test internet, with TLS on a leaf signed by a
// test CA that only the test trusts, for the relay tests that need a real TURN server.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "support/coturn_server.h"
#include "support/signaling_test_server.h"
#include "support/test_internet.h"

namespace orb::mesh {

struct CoturnRig {
  static constexpr const char* kSecret = "rig-secret";

  std::optional<test::TestInternet> internet;
  test::InternetHost turn_host;
  test::TestCertificateAuthority authority;
  std::optional<test::CoturnServer> coturn;

  // "" once coturn answers; else what failed. `tune` changes the options before the start.
  std::string start_coturn(const std::function<void(test::CoturnOptions&)>& tune = {}) {
    auto created = test::TestInternet::create();
    if (!created) return created.error();
    internet.emplace(std::move(*created));
    auto host = internet->add_server("turn");
    if (!host) return host.error();
    turn_host = *host;
    authority = test::make_test_certificate_authority({host->ipv4, host->ipv6});
    test::CoturnOptions options{*host, kSecret};
    options.tls = test::TlsIdentityPem{authority.server_certificate_pem, authority.server_key_pem};
    if (tune) tune(options);
    auto server = test::CoturnServer::start(options);
    if (!server) return server.error();
    coturn.emplace(std::move(*server));
    return {};
  }

  // A user name good for an hour and its REST credential.
  static std::pair<std::string, std::string> credentials() {
    const std::string user_name = std::to_string(std::time(nullptr) + 3600) + ":device";
    return {user_name, test::CoturnServer::rest_password(kSecret, user_name)};
  }
};

}  // namespace orb::mesh
