// A real TURN server (Debian's coturn, `turnserver`) on one namespace of the test
// internet: its own folder for the config, log, pid file and user database, the
// `use-auth-secret` REST credentials the signaling server hands out, UDP 3478 on both
// of the namespace's addresses and, when given an identity, TLS on 5349. start() returns
// once a Binding is answered and a TLS handshake (when TLS is on) completes; a start
// that fails comes back with the server's log. The process is ended by its pid
// (SIGTERM, then SIGKILL) when stopped or destroyed; the system service is never used.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/stun/stun_message.h"
#include "support/netns_child.h"
#include "support/temp_dir.h"
#include "support/test_internet.h"
#include "support/tls_identity.h"

namespace orb::test {

struct CoturnOptions {
  InternetHost host;
  std::string secret;
  std::string realm = "veltrino.test";
  // Short lifetimes for tests that watch expiry; unset: coturn's defaults.
  std::optional<std::chrono::seconds> max_allocate_lifetime = std::nullopt;
  std::optional<std::chrono::seconds> permission_lifetime = std::nullopt;
  std::optional<std::chrono::seconds> channel_lifetime = std::nullopt;
  // Nonces that go stale after this long, so requests meet 438. (The initialisers let a
  // brace list that stops at the secret leave the rest out.)
  std::optional<std::chrono::seconds> stale_nonce = std::nullopt;
  // coturn's max-bps: the bytes per second one session may relay.
  std::optional<std::uint64_t> max_bps = std::nullopt;
  // Peer addresses the server refuses permissions and channels towards (403).
  std::vector<std::string> denied_peer_ips = {};
  // TLS on 5349 with this identity (a test-CA leaf for the host's addresses); unset: none.
  std::optional<TlsIdentityPem> tls = std::nullopt;
};

class CoturnServer {
 public:
  static constexpr std::uint16_t kPort = 3478;
  static constexpr std::uint16_t kTlsPort = 5349;

  static tl::expected<CoturnServer, std::string> start(CoturnOptions options);

  CoturnServer(CoturnServer&&) noexcept = default;
  CoturnServer& operator=(CoturnServer&&) noexcept = default;
  ~CoturnServer() = default;

  void stop();
  // A fresh process on the same config; its allocations are gone.
  tl::expected<void, std::string> restart();

  stun::SocketAddress udp_address_v4() const;
  stun::SocketAddress udp_address_v6() const;
  stun::SocketAddress tls_address_v4() const;
  stun::SocketAddress tls_address_v6() const;
  const CoturnOptions& options() const { return options_; }
  std::string log_text() const;
  // The log file alone, each line once (log_text() adds the process's own output, which
  // repeats the lines), for a test that counts them.
  std::string log_file_text() const;
  // The running server's process (-1 once stopped), for a benchmark that reads its CPU time.
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // The REST credential of `user_name` under `secret`: base64 of HMAC-SHA1.
  static std::string rest_password(const std::string& secret, const std::string& user_name);

 private:
  explicit CoturnServer(CoturnOptions options);
  tl::expected<void, std::string> launch();

  CoturnOptions options_;
  std::unique_ptr<TempDir> folder_;
  std::optional<NetnsChild> process_;
};

}  // namespace orb::test
