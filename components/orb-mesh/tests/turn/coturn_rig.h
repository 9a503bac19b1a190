// coturn on a server namespace of a fresh test internet, with TLS on a leaf signed by a
// test CA that only the test trusts, for the relay tests that need a real TURN server.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/mesh/turn/relay_socket.h"
#include "orb/mesh/turn/turn_allocate.h"
#include "support/coturn_server.h"
#include "support/namespace_io_thread.h"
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
  // The internet is made here unless the test made it first.
  std::string start_coturn(const std::function<void(test::CoturnOptions&)>& tune = {}) {
    if (!internet) {
      auto created = test::TestInternet::create();
      if (!created) return created.error();
      internet.emplace(std::move(*created));
    }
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

  struct NatDevice {
    std::size_t lan = 0;
    test::InternetHost host;
    std::unique_ptr<test::NamespaceIoThread> io;
  };

  // A device on a new LAN behind a router with `nat`, with an io thread in its namespace.
  tl::expected<NatDevice, std::string> add_device_behind(test::Nat nat) {
    auto lan = internet->add_lan(nat);
    if (!lan) return tl::unexpected(lan.error());
    auto host = internet->add_device(*lan);
    if (!host) return tl::unexpected(host.error());
    auto io = test::NamespaceIoThread::start(host->netns_path());
    if (!io) return tl::unexpected(io.error());
    return NatDevice{*lan, *host, std::move(*io)};
  }

  // An allocation over UDP with an IPv4 relayed address, taken on `io`; "" or what failed.
  std::string allocate_v4(test::NamespaceIoThread& io, std::shared_ptr<RelaySocket>& relay,
                          TurnAllocateEnvironment environment = {}) {
    const auto login = credentials();
    TurnAllocateRequest request{std::chrono::seconds(240), coturn->udp_address_v4(), std::nullopt, login.first,
                                login.second, RelayFamily::IPv4};
    return io.run(
        [&]() -> boost::asio::awaitable<std::string> {
          const auto executor = co_await boost::asio::this_coro::executor;
          auto allocated =
              co_await turn_allocate(executor, environment, request);
          if (!allocated) co_return allocated.error().display();
          relay = *allocated;
          co_return std::string();
        }(),
        std::chrono::seconds(20));
  }

  // Drops `relay` and what rides on it on `io`, where they live, then waits there for the
  // relay's tasks to end (by abort, each at its next turn on that thread).
  template <class... Held>
  static void release_on(test::NamespaceIoThread& io, std::shared_ptr<RelaySocket>& relay, Held&... held) {
    if (!relay) return;
    const auto tasks = relay->tasks();
    io.run(call([&] {
      (held.reset(), ...);
      relay.reset();
    }));
    io.run(tasks.join(), std::chrono::seconds(20));
  }

  static boost::asio::awaitable<void> call(std::function<void()> body) {
    body();
    co_return;
  }

  // Named nftables counters in a table of their own in a namespace of the internet:
  // `rules` holds "counter-name match" pairs, each counting what `match` selects on the
  // hook; "" once the table is in place.
  std::string count_packets(const std::string& namespace_name, const std::string& hook,
                            const std::vector<std::pair<std::string, std::string>>& rules) const {
    std::string script = "add table inet counted; add chain inet counted watch { type filter hook " + hook +
                         " priority -10; policy accept; }; ";
    for (const auto& [name, match] : rules) {
      script += "add counter inet counted " + name + "; add rule inet counted watch " + match + " counter name " +
                name + "; ";
    }
    auto added = internet->namespaces().run_expecting_success(namespace_name, {"nft", script});
    return added ? std::string() : added.error();
  }

  // The packets a counter of count_packets() has seen; none when it cannot be read.
  std::optional<std::uint64_t> counted(const std::string& namespace_name, const std::string& name) const {
    auto listed =
        internet->namespaces().run_expecting_success(namespace_name, {"nft", "list counter inet counted " + name});
    if (!listed) return std::nullopt;
    const auto at = listed->find("packets ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(listed->substr(at + 8));
  }

  // A user name good for an hour and its REST credential.
  static std::pair<std::string, std::string> credentials() {
    const std::string user_name = std::to_string(std::time(nullptr) + 3600) + ":device";
    return {user_name, test::CoturnServer::rest_password(kSecret, user_name)};
  }
};

}  // namespace orb::mesh
