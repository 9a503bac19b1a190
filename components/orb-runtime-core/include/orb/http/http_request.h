// One HTTP request on libcurl, made to its end on the calling thread: the service's
// account client and its network-observation probe both send through here, always from
// the blocking pool. The request never looks a name up on its own: the host is resolved
// first (by an injectable resolver, or pinned by the caller to one address) and libcurl
// is told to use exactly those addresses. Before anything connects, a plaintext request
// (http://) is refused unless every address is a loopback address, and each socket
// libcurl opens is checked again, so a proxy cannot carry it off the machine either.
//
// Failures are values with a text of their own or libcurl's; no text ever holds a
// header or body value, which may be a token or a signature.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace orb::http {

using Endpoint = boost::asio::ip::tcp::endpoint;

// (host, port) to the addresses in the resolver's order, or the resolver's error text.
using Resolver = std::function<tl::expected<std::vector<Endpoint>, std::string>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo); an address literal gives that address. Blocks.
tl::expected<std::vector<Endpoint>, std::string> system_resolve(const std::string& host,
                                                                std::uint16_t port);

enum class BodyReading {
  Always,         // read the whole body
  Never,          // stop at the response head
  OnFailureOnly,  // read it only when the status is outside 200 to 299
};

// The largest body read unless a request sets its own limit.
inline constexpr std::size_t kMaxBodyBytes = 16u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // 0: no limit
  BodyReading body_reading = BodyReading::Always;
  // Connect to this address only, without a lookup and without a proxy. The connection
  // goes to the URL's port; the address is pinned, not its port.
  std::optional<Endpoint> pinned;
  // PEM certificates trusted for https besides the system's roots (a test CA); the
  // certificate check itself always stays on.
  std::vector<std::string> extra_roots_pem = {};
  // The largest body read; a longer one fails the request with `body_limit_text`.
  std::size_t body_limit = kMaxBodyBytes;
  std::string body_limit_text = "the reply body is larger than 16 MiB";
  // The body's size when it is known ahead (at most `body_limit` of it): room for it is
  // made once, before the first piece, instead of growing the body as it comes.
  std::size_t body_expected = 0;
  // Only https, for this request and every redirect it follows.
  bool https_only = false;
  // Redirects followed (0: none are).
  long max_redirects = 0;
  // A transfer slower than `stall_bytes_per_second` for `stall_time` fails (0: never).
  long stall_bytes_per_second = 0;
  std::chrono::seconds stall_time{0};
  // Sees each piece of the body as it arrives, before it is kept.
  std::function<void(std::string_view)> on_body_piece = {};
};

struct Response {
  unsigned status = 0;
  std::string body;  // empty when it was not read
};

struct Error {
  std::string text;
  // Body bytes read before the failure.
  std::size_t body_bytes = 0;
  // The connection ended before the whole body the reply announced.
  bool cut_short = false;
  const std::string& display() const { return text; }
  bool operator==(const Error&) const = default;
};

// Sends `request` and waits for its end. `resolver` is asked for the URL's host unless
// the request is pinned.
tl::expected<Response, Error> perform(const Request& request,
                                      const Resolver& resolver = system_resolve);

// The status code and its standard reason phrase: "403 Forbidden", "204 No Content";
// the code alone for a code without one.
std::string status_text(unsigned status);

// "198.18.0.11:443", "[fd00::11]:443".
std::string endpoint_text(const Endpoint& endpoint);

}  // namespace orb::http
