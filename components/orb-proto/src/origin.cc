#include "orb/proto/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace orb::proto {
namespace {

struct SchemeDefault {
  std::string_view scheme;
  std::uint16_t port;
  bool secure;
};

constexpr std::array kSchemes = {
    SchemeDefault{"https", 443, true},
    SchemeDefault{"http", 80, false},
    SchemeDefault{"wss", 443, true},
    SchemeDefault{"ws", 80, false},
};

tl::expected<std::uint16_t, std::string> port_from_text(std::string_view text,
                                                        std::uint16_t default_port) {
  if (text.empty()) return default_port;
  if (text.size() > 5) return tl::unexpected(std::string("URL port is not a number from 1 to 65535"));
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return tl::unexpected(std::string("URL port is not a number from 1 to 65535"));
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return tl::unexpected(std::string("URL port is not a number from 1 to 65535"));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

tl::expected<Origin, std::string> origin_parse(std::string_view url) {
  const SchemeDefault* scheme = nullptr;
  for (const auto& candidate : kSchemes) {
    if (url.size() >= candidate.scheme.size() + 3 &&
        url.substr(0, candidate.scheme.size()) == candidate.scheme &&
        url.substr(candidate.scheme.size(), 3) == "://") {
      scheme = &candidate;
      break;
    }
  }
  if (scheme == nullptr) return tl::unexpected(std::string("URL has no http, https, ws or wss scheme"));
  std::string_view authority = url.substr(scheme->scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return tl::unexpected(std::string("URL carries user information"));
  }

  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return tl::unexpected(std::string("URL has an unclosed IPv6 address"));
    }
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return tl::unexpected(std::string("URL port is not a number from 1 to 65535"));
      }
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return tl::unexpected(std::string("URL has no host"));
  auto port = port_from_text(port_text, scheme->port);
  if (!port) return tl::unexpected(port.error());
  return Origin{std::string(scheme->scheme), std::string(host), *port, scheme->secure};
}

std::string origin_request_target(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  std::string_view rest = url.substr(scheme_end + 3);
  const auto start = rest.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  rest = rest.substr(start);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) return "/";
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

std::string origin_host_header(const Origin& origin) {
  std::string header =
      origin.host.find(':') != std::string::npos ? "[" + origin.host + "]" : origin.host;
  const std::uint16_t default_port = origin.secure ? 443 : 80;
  if (origin.port != default_port) header += ":" + std::to_string(origin.port);
  return header;
}

bool address_is_loopback(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string plaintext_refusal_text(std::string_view address) {
  std::string text = "unencrypted connection to ";
  text += address;
  text += " refused: ws:// and http:// are allowed only to loopback addresses";
  return text;
}

tl::expected<void, std::string> plaintext_check(const Origin& origin,
                                                std::span<const std::string> addresses) {
  if (origin.secure) return {};
  for (const auto& address : addresses) {
    if (!address_is_loopback(address)) return tl::unexpected(plaintext_refusal_text(address));
  }
  return {};
}

bool host_never_resolves(std::string_view host) {
  return host == "invalid" || host.ends_with(".invalid");
}

}  // namespace orb::proto
