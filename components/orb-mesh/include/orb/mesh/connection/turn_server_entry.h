// The TURN server as the relayed path takes it from the signaling server's credentials:
// host and port, the long-term user name and credential, and, exactly when the server is
// reached over TLS, the name its certificate is checked for: the host without brackets,
// taken as an IP address (no SNI) or a DNS name (SNI).
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/mesh/turn/relay_error.h"
#include "orb/mesh/turn/relay_tls.h"

namespace orb::mesh {

struct TurnServerEntry {
  std::string server;  // host:port
  std::string user_name;
  std::string credential;
  std::optional<RelayTlsName> tls_name;  // present: TLS on TCP
};

// A TLS name that is neither an IP address nor a DNS name is ServerName.
tl::expected<TurnServerEntry, RelayError> turn_server_entry(const TurnCredentials& credentials);

}  // namespace orb::mesh
