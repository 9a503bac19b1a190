// The scheme, host and port of a server URL, and the rule that keeps plaintext on this
// machine. Every HTTP request and WebSocket connection of the service reads its target
// here: the host to resolve, the port to connect to (the URL's own, else the scheme's
// default) and whether the connection is encrypted. An unencrypted one (http://, ws://)
// would carry tokens and signed challenges in clear, so it may only go to this machine:
// each address the host resolves to is checked before anything connects, and one that
// is not a loopback address refuses the whole request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orb::proto {

struct Origin {
  std::string scheme;      // "https", "http", "wss" or "ws", as written
  std::string host;        // a name or an address; an IPv6 literal without its brackets
  std::uint16_t port = 0;  // the URL's port, else 443 (https, wss) or 80 (http, ws)
  bool secure = false;     // https or wss

  bool operator==(const Origin&) const = default;
};

// Reads "scheme://host[:port]" and whatever path, query or fragment follows. The scheme
// must be written in lower case, as the service writes its URLs. A failure names what is
// wrong and never repeats the URL, which may hold something secret:
//   "URL has no http, https, ws or wss scheme", "URL has no host",
//   "URL carries user information", "URL port is not a number from 1 to 65535",
//   "URL has an unclosed IPv6 address".
tl::expected<Origin, std::string> origin_parse(std::string_view url);

// What a request line names for a URL that origin_parse accepts: the path and query
// behind the host, "/" when there is no path; a fragment is left out.
std::string origin_request_target(std::string_view url);

// The Host header of a request to `origin`: the host, an IPv6 address in brackets, with
// ":port" unless the port is the scheme's default.
std::string origin_host_header(const Origin& origin);

// Names under .invalid (and "invalid" itself) never resolve: nothing asks a name
// server about one, which would only send a query off the machine for nothing.
bool host_never_resolves(std::string_view host);

// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8; false for any other text, names included.
bool address_is_loopback(std::string_view address);

// "unencrypted connection to {address} refused: ws:// and http:// are allowed only to
// loopback addresses"
std::string plaintext_refusal_text(std::string_view address);

// Fine for a secure origin; for a plaintext one, fine only when every address (the
// resolved list, address texts without ports) is a loopback address, else the refusal
// naming the first that is not.
tl::expected<void, std::string> plaintext_check(const Origin& origin,
                                                std::span<const std::string> addresses);

}  // namespace orb::proto
