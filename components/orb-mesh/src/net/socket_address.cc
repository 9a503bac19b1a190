// The text form of a transfer address, both ways.
#include "orb/mesh/net/socket_address.h"

#include <charconv>

namespace orb::mesh {

std::string socket_address_text(const SocketAddress& address) {
  if (address.address.is_v4()) {
    return address.address.to_v4().to_string() + ":" + std::to_string(address.port);
  }
  auto v6 = address.address.to_v6();
  const auto scope = v6.scope_id();
  // The scope is cleared so that to_string leaves it out and it can be appended as a number. For
  // fe80::1 with scope 3 and port 4433 the text is [fe80::1%3]:4433.
  v6.scope_id(0);
  std::string text = "[" + v6.to_string();
  if (scope != 0) text += "%" + std::to_string(scope);
  return text + "]:" + std::to_string(address.port);
}

std::optional<SocketAddress> socket_address_parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // When the bracket is the last character, the substr is empty rather than out of range, so a
    // missing port fails here.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters such as "80x"; 65536 parses but fails the range
  // test.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v4() != !text.starts_with('[')) return std::nullopt;
  return SocketAddress{address, static_cast<std::uint16_t>(port), 0};
}

}  // namespace orb::mesh
