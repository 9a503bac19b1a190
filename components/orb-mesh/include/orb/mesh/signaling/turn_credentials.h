// TURN access granted by the signaling server: the server to allocate on, the long-term
// credentials, and the optional STUN server and TLS server name that come with them.
// Plain data; the signaling client parses and caches it, the relay paths read it.
#pragma once

#include <optional>
#include <string>

namespace orb::mesh {

struct TurnCredentials {
  std::string turn_server;  // host:port of the chosen TURN URL, without scheme and query
  std::string username;
  std::string credential;
  std::optional<std::string> stun_server;      // host:port of the first "stun:" URL
  std::optional<std::string> tls_server_name;  // only for a "turns:" URL: TURN over TLS
  bool operator==(const TurnCredentials&) const = default;
};

}  // namespace orb::mesh
