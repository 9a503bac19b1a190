// A signaling server of our own for tests, on Beast, running on a thread of the test
// process. It listens on 127.0.0.1 or a given address (plain, or TLS with a test CA made
// at start) and, on request, on an address inside any network namespace through a
// socket opened there: its loopback, so a service in its own namespace reaches it over
// its own loopback, or the namespace's address on the test internet.
//
// What it does on "/ws": "registered" after a register (unless told to withhold it),
// then a possession challenge whose proof it checks; pong for ping; relayed signals
// with the sender's id and proof state; presence (peer_online, peer_offline) between
// registered connections; PIN rooms (below); request_turn answered only on
// proven connections with "{expiry}:{device id}" user names and HMAC-SHA1 credentials.
// Every text each connection sends is recorded, with its handshake request's headers,
// and so is every text the server sends it.
// A plain HTTP request that is not a WebSocket upgrade goes to the routes of
// test_http_routes.h, so one server is the whole account service a device talks to:
// "/net/observe" (it knows the key of every device that registered and every challenge
// sent with send_net_challenge) and every route of account_service_routes (on account());
// any other path gives 404. A test may install a handler of its own instead. Two
// connections registered with access tokens of one user see each other as own_device.
//
// A handler's response may carry kBodyCutField or kBodyStallField with a byte count: the
// head announces the whole body, only that many of its bytes are sent, and then the
// connection is closed (cut) or left open and silent until the client closes it (stall).
//
// PIN rooms: pin_create opens a room with a new PIN and ends the connection's earlier
// room; pin_join compares the PIN trimmed and admits one joiner per room, answering
// "invalid or expired PIN" (no such room, or one 300 s old), "room is full", "too many
// PIN attempts" (after 5 wrong PINs on one connection) or "creator disconnected". Room
// peers carry "user_id" for connections that registered with a token the account
// service issued.
// On command it withholds "registered", goes silent (answers nothing, reads on),
// closes every session, drops every TCP connection, refuses connections (listeners
// closed) and accepts again, sends raw frames, delays its replies, or restarts.
//
// Destroying it closes everything, waits for its sessions to end and frees them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "support/test_http_routes.h"
#include "support/timeouts.h"

namespace orb::test {

inline constexpr std::string_view kBodyCutField = "X-Test-Body-Cut";
inline constexpr std::string_view kBodyStallField = "X-Test-Body-Stall";

// A CA and a server certificate it signed for 127.0.0.1, ::1, "localhost" and any
// further `names` (IP addresses and DNS names), all PEM.
struct TestCertificateAuthority {
  std::string ca_certificate_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};
TestCertificateAuthority make_test_certificate_authority(const std::vector<std::string>& names = {});

// One WebSocket connection as the server saw it.
struct SignalingConnectionRecord {
  std::size_t number = 0;  // counted from 1 in accept order
  std::string target;      // the handshake's path
  std::vector<std::pair<std::string, std::string>> handshake_headers;  // in request order
  std::string device_id;   // from its register, "" before
  std::vector<std::string> texts;     // every text it sent, in order
  std::vector<std::string> received;  // every text the server sent it, in order
  bool proven = false;
  bool open = true;
};

enum class RawFrameKind { Text, Binary, Ping, Pong };

// What the PIN rooms get wrong on command.
struct PinRoomFaults {
  bool omit_pin = false;         // a pin_create answer without "pin"
  bool no_reply = false;         // pin_create and pin_join go unanswered
  bool short_key = false;        // room peers announce a 31-byte key
  bool admit_next_join = false;  // the next pin_join enters the newest open room, whatever its PIN
};

// One entry of the "ice_servers" a "request_turn" is answered with.
struct IceServerOption {
  std::vector<std::string> urls;
  bool with_credentials = false;  // the TURN user name and credential
};

class SignalingTestServer {
 public:
  struct Options {
    bool tls = false;
    // How far in the future the TURN user names' expiry lies.
    std::chrono::seconds turn_lifetime{3600};
    // The first listener, in the server's own namespace.
    std::string listen_address = "127.0.0.1";
    std::uint16_t listen_port = 0;
    // Further names (IP addresses, DNS names) the TLS leaf is signed for.
    std::vector<std::string> certificate_names = {};
    // The TURN REST secret; none: a random one.
    std::optional<std::string> turn_secret = std::nullopt;
    std::vector<IceServerOption> ice_servers = {
        {{"stun:127.0.0.1:3478"}, false}, {{"turn:127.0.0.1:3478?transport=udp"}, true}};
    // Set: every "request_turn" is answered with an error carrying this message.
    std::optional<std::string> refuse_turn = std::nullopt;

    // A server on the test internet at `address`: TLS signed for it, and STUN and TURN over
    // UDP at `turn_at` ("a.b.c.d:port") with `turn_secret`'s credentials.
    static Options on_internet(const std::string& address, const std::string& turn_at,
                               std::string turn_secret);
  };

  static std::unique_ptr<SignalingTestServer> start(Options options);
  static std::unique_ptr<SignalingTestServer> start() { return start(Options{}); }
  ~SignalingTestServer();
  SignalingTestServer(const SignalingTestServer&) = delete;
  SignalingTestServer& operator=(const SignalingTestServer&) = delete;

  // The first listener's port and URLs: "http://{listen_address}:{port}" (https with TLS),
  // and the same as "ws://.../ws" (wss).
  std::uint16_t port() const;
  std::string base_url() const;
  std::string ws_url() const;
  const TestCertificateAuthority& authority() const;
  const std::string& turn_secret() const;

  // A further listener on `address`:`port` (IPv4) inside the namespace at `netns_path`
  // (/run/netns/NAME or /proc/PID/ns/net); gives back the port.
  tl::expected<std::uint16_t, std::string> listen_in_namespace(
      const std::filesystem::path& netns_path, std::uint16_t port = 0,
      const std::string& address = "127.0.0.1");

  // The state behind the routes served by default.
  const std::shared_ptr<NetObserveState>& net_observe() const;
  const std::shared_ptr<AccountState>& account() const;
  // Replaces the default routes.
  void set_http_handler(HttpHandler handler);
  void withhold_registered(bool withhold);
  void set_silent(bool silent);
  void set_reply_delay(std::chrono::milliseconds delay);
  // Closed listeners refuse; reopened ones listen on the same ports again.
  void refuse_connections(bool refuse);
  // A close frame to every open session.
  void close_all();
  // Every session's TCP connection closed without a close frame.
  void drop_all();
  // drop_all, listeners closed and opened again.
  void restart();
  // To the session of `device_id` ("" for every open session).
  void send_raw(const std::string& device_id, RawFrameKind kind, std::string data);
  void send_net_challenge(const std::string& device_id, std::vector<std::string> challenges);
  void set_pin_room_faults(PinRoomFaults faults);

  std::vector<SignalingConnectionRecord> connections() const;
  // The texts of every connection of `device_id`, in connection order.
  std::vector<std::string> texts_of(const std::string& device_id) const;
  // Polls `done` over the records until it holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<SignalingConnectionRecord>&)>& done,
                std::chrono::milliseconds limit = kDefaultTimeout) const;

  struct Impl;

 private:
  explicit SignalingTestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orb::test
