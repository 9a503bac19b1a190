/*
 * Runs a real turnserver process in a network namespace for tests. start() writes the config and
 * any TLS files into a folder of the server's own, then launch() spawns the program and probes it
 * until it answers. restart() goes through stop() and launch() again on the same files. The
 * process sits in an optional that is empty whenever no server runs, and stop(), log_text() and
 * pid() go by that.
 */
#include "support/coturn_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "orb/proto/base64.h"
#include "support/namespace_io_thread.h"
#include "support/stun_probe.h"

namespace orb::test {
namespace {

// Every path in the config lies in the given folder, so servers with different folders share no
// log, pid file or database. Limits are written only when they are set.
std::string config_text(const CoturnOptions& options, const std::filesystem::path& folder) {
  std::string text = fmt::format(
      "listening-ip={0}\nlistening-ip={1}\nrelay-ip={0}\nrelay-ip={1}\n"
      "listening-port={2}\nrealm={3}\nuse-auth-secret\nstatic-auth-secret={4}\n"
      "fingerprint\nno-cli\nno-dtls\nno-multicast-peers\nverbose\nsimple-log\n"
      "log-file={5}/turn.log\npidfile={5}/turnserver.pid\nuserdb={5}/turndb\n",
      options.host.ipv4, options.host.ipv6, CoturnServer::kPort, options.realm, options.secret,
      folder.native());
  if (options.max_allocate_lifetime) {
    text += fmt::format("max-allocate-lifetime={}\n", options.max_allocate_lifetime->count());
  }
  if (options.permission_lifetime) {
    text += fmt::format("permission-lifetime={}\n", options.permission_lifetime->count());
  }
  if (options.channel_lifetime) {
    text += fmt::format("channel-lifetime={}\n", options.channel_lifetime->count());
  }
  if (options.stale_nonce) text += fmt::format("stale-nonce={}\n", options.stale_nonce->count());
  if (options.max_bps) text += fmt::format("max-bps={}\n", *options.max_bps);
  for (const auto& denied : options.denied_peer_ips) text += fmt::format("denied-peer-ip={}\n", denied);
  if (options.tls) {
    // The file names must match those that start() writes.
    text += fmt::format("tls-listening-port={}\ncert={}/cert.pem\npkey={}/key.pem\nno-tlsv1\nno-tlsv1_1\n",
                        CoturnServer::kTlsPort, folder.native(), folder.native());
  } else {
    text += "no-tls\n";
  }
  return text;
}

// A TLS handshake with the server from inside its namespace, the certificate not checked:
// it only tells that the listener is up.
bool tls_handshake_in(const std::filesystem::path& netns, const stun::SocketAddress& server) {
  bool done = false;
  // A thread enters a network namespace for itself alone, so the handshake gets its own thread and
  // the caller stays where it was. The result is read only after the join.
  std::thread probe([&] {
    if (!enter_network_namespace(netns)) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // 200000 microseconds, so 200 ms for each blocking socket call; on Linux the send limit also
    // bounds connect(). A listener that accepts but stays silent therefore cannot hang the probe.
    timeval limit{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The socket is IPv4, so the address must be too.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(server.data()), server.size()) == 0) {
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL* session = SSL_new(context);
      // The session does not take ownership of a descriptor set this way, so freeing it leaves the
      // socket open and it is closed separately.
      SSL_set_fd(session, fd);
      done = SSL_connect(session) == 1;
      SSL_free(session);
      SSL_CTX_free(context);
    }
    ::close(fd);
  });
  probe.join();
  ERR_clear_error();
  return done;
}

}  // namespace

// The config names the folder by its path. Holding the folder by pointer lets the server be moved
// while the folder object stays put.
CoturnServer::CoturnServer(CoturnOptions options)
    : options_(std::move(options)), folder_(std::make_unique<TempDir>("vt-coturn")) {}

tl::expected<CoturnServer, std::string> CoturnServer::start(CoturnOptions options) {
  CoturnServer server(std::move(options));
  {
    // The stream lives in its own block so that it is flushed and closed before launch() lets
    // turnserver read the file.
    std::ofstream config(server.folder_->path() / "turnserver.conf");
    config << config_text(server.options_, server.folder_->path());
    if (!config) return tl::unexpected(std::string("could not write the coturn config"));
  }
  if (server.options_.tls) {
    std::ofstream cert(server.folder_->path() / "cert.pem");
    cert << server.options_.tls->certificate_pem;
    std::ofstream key(server.folder_->path() / "key.pem");
    key << server.options_.tls->key_pem;
    if (!cert || !key) return tl::unexpected(std::string("could not write coturn's TLS identity"));
  }
  auto launched = server.launch();
  if (!launched) return tl::unexpected(launched.error());
  return server;
}

// Expects the config on disk and no process running: start() calls it on a new server, and
// restart() stops the old one first.
tl::expected<void, std::string> CoturnServer::launch() {
  auto program = system_program("turnserver");
  if (!program) return tl::unexpected(std::string("no turnserver program (Debian package coturn)"));
  SpawnOptions spawn;
  spawn.program = *program;
  spawn.args = {"-c", (folder_->path() / "turnserver.conf").native()};
  spawn.network_namespace = options_.host.netns_path();
  auto child = NetnsChild::spawn(spawn);
  if (!child) return tl::unexpected(fmt::format("starting turnserver: {}", child.error()));
  // Stored before the probing starts, so that on failure log_text() and stop() can reach the
  // process.
  process_.emplace(std::move(*child));

  // Port 0 lets the system choose the probe's own port. The probe sits in the server's namespace,
  // so the test internet's links play no part in whether it gets an answer.
  auto probe = StunProbeSocket::open(
      options_.host.netns_path(),
      stun::SocketAddress(boost::asio::ip::make_address(options_.host.ipv4), 0));
  if (!probe) return tl::unexpected(probe.error());
  const auto deadline = std::chrono::steady_clock::now() + kProgramExitTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A process that has already exited, for example over a config it rejects, ends the wait at
    // once instead of at the deadline.
    if (!process_->running()) break;
    // The handshake is tried only once a Binding has been answered. Either failure leads to
    // another round until the time is up.
    if (probe->binding(udp_address_v4(), std::chrono::milliseconds(200)) &&
        (!options_.tls || tls_handshake_in(options_.host.netns_path(), tls_address_v4()))) {
      return {};
    }
  }
  // Taken before stop(), which drops the process and with it the output it had captured.
  const std::string log = log_text();
  stop();
  return tl::unexpected(fmt::format("turnserver did not answer a Binding; its log:\n{}", log));
}

// Does nothing when no process runs, so it may be called twice.
void CoturnServer::stop() {
  if (!process_) return;
  process_->send_signal(SIGTERM);
  if (!process_->wait_exit(kDefaultTimeout)) process_->kill_and_reap();
  process_.reset();
}

tl::expected<void, std::string> CoturnServer::restart() {
  stop();
  return launch();
}

stun::SocketAddress CoturnServer::udp_address_v4() const {
  return {boost::asio::ip::make_address(options_.host.ipv4), kPort};
}

// launch() probes only the IPv4 addresses, so a successful start says nothing about an answer on
// this one.
stun::SocketAddress CoturnServer::udp_address_v6() const {
  return {boost::asio::ip::make_address(options_.host.ipv6), kPort};
}

stun::SocketAddress CoturnServer::tls_address_v4() const {
  return {boost::asio::ip::make_address(options_.host.ipv4), kTlsPort};
}

stun::SocketAddress CoturnServer::tls_address_v6() const {
  return {boost::asio::ip::make_address(options_.host.ipv6), kTlsPort};
}

std::string CoturnServer::log_text() const {
  std::string text = log_file_text();
  // The process's own output is there only while it is held; after stop() the log file is all that
  // is left.
  if (process_) text += process_->stdout_text() + process_->stderr_text();
  return text;
}

// A log file that does not exist yet reads as an empty string.
std::string CoturnServer::log_file_text() const {
  std::ifstream file(folder_->path() / "turn.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The secret is the key and the user name the message; the secret must be the one in the server's
// config for the password to be accepted. The raw digest is encoded, not its hex form: SHA-1 gives
// 20 bytes, which makes 28 base64 characters with padding.
std::string CoturnServer::rest_password(const std::string& secret, const std::string& user_name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(user_name.data()), user_name.size(), digest, &length);
  return proto::base64_standard(std::span<const std::uint8_t>(digest, length));
}

}  // namespace orb::test
