/*
 * Builds a TURN server entry from credentials and parses the optional TLS name, so that a name
 * which does not parse fails here.
 */
#include "orb/mesh/connection/turn_server_entry.h"

namespace orb::mesh {

tl::expected<TurnServerEntry, RelayError> turn_server_entry(const TurnCredentials& credentials) {
  TurnServerEntry entry{credentials.turn_server, credentials.username, credentials.credential,
                        std::nullopt};
  if (!credentials.tls_server_name) return entry;
  std::string_view host = *credentials.tls_server_name;
  // Strips the brackets of a bracketed host: six characters leave four. The error below keeps the
  // original spelling.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto name = relay_tls_name_parse(host);
  if (!name) return tl::unexpected(RelayError::server_name(*credentials.tls_server_name));
  entry.tls_name = std::move(*name);
  return entry;
}

}  // namespace orb::mesh
