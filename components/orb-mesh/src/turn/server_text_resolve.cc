/*
 * Turns a server text of host and port into socket addresses, and picks one that suits a bound
 * socket. Literal addresses and malformed texts are settled without a lookup; a host name goes to
 * the caller's resolver when one is given, else to the system's. Errors travel as plain text until
 * the last step wraps them.
 */
#include "orb/mesh/turn/server_text_resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fmt/format.h>

#include <optional>

namespace orb::mesh {

namespace asio = boost::asio;

namespace {

// "host:port" or "[v6]:port" split; the brackets are dropped.
std::optional<std::pair<std::string, std::string>> split_host_port(const std::string& text) {
  // The last colon splits, so the colons inside a bracketed IPv6 host stay with the host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, text.substr(colon + 1));
}

}  // namespace

asio::awaitable<tl::expected<std::vector<stun::SocketAddress>, std::string>> server_text_system_resolve(
    std::string host, std::string port) {
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // The tuple form hands a failed lookup back as a value, so nothing is thrown for it.
  auto resolved = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(resolved)) co_return tl::unexpected(std::get<0>(resolved).message());
  std::vector<stun::SocketAddress> addresses;
  for (const auto& entry : std::get<1>(resolved)) addresses.push_back(entry.endpoint());
  co_return addresses;
}

namespace {

using Resolved = tl::expected<std::vector<stun::SocketAddress>, std::string>;

// The addresses of a literal or malformed server text; none for a name to resolve.
std::optional<Resolved> without_resolver(const std::string& server, std::string& host, std::string& port) {
  const auto parts = split_host_port(server);
  if (!parts) return Resolved(tl::unexpect, "not a host and a port");
  host = parts->first;
  port = parts->second;
  boost::system::error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  // The host and port are already filled in for the lookup. The port is not checked here, so a
  // service name can reach the resolver.
  if (not_literal) return std::nullopt;
  std::uint16_t number = 0;
  const auto* end = port.data() + port.size();
  const auto read = std::from_chars(port.data(), end, number);
  // Both tests are needed: "70000" overflows 16 bits and sets ec, while "3478x" reads as 3478 and
  // stops before the end.
  if (read.ec != std::errc() || read.ptr != end) return Resolved(tl::unexpect, "not a port number");
  std::vector<stun::SocketAddress> one;
  one.emplace_back(literal, number);
  return Resolved(std::move(one));
}

}  // namespace

asio::awaitable<Resolved> server_text_resolve(const std::string& server, const TurnResolver& resolve) {
  std::string host;
  std::string port;
  if (auto known = without_resolver(server, host, port)) co_return std::move(*known);
  if (resolve) co_return co_await resolve(std::move(host), std::move(port));
  co_return co_await server_text_system_resolve(std::move(host), std::move(port));
}

asio::awaitable<tl::expected<stun::SocketAddress, MeshError>> resolve_server_for_socket(
    const std::string& server, const SocketAddress& local, const TurnResolver& resolve) {
  auto resolved = co_await server_text_resolve(server, resolve);
  if (!resolved) co_return tl::unexpected(MeshError::web_socket("TURN DNS lookup failed: " + resolved.error()));
  // The first address in the resolver's order that shares the socket's family wins; with only IPv6
  // results and an IPv4 socket, the call fails instead of returning one the socket cannot send to.
  for (const auto& address : *resolved) {
    if (address.address().is_v6() == local.is_v6()) co_return address;
  }
  co_return tl::unexpected(MeshError::web_socket(fmt::format("the server '{}' has no {} address, and this socket is bound at {}",
                                                             server, local.is_v6() ? "IPv6" : "IPv4",
                                                             socket_address_text(local))));
}

}  // namespace orb::mesh
