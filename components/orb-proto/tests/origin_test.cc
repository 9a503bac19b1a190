#include "orb/proto/origin.h"

#include <gtest/gtest.h>

#include <vector>

namespace orb::proto {
namespace {

std::string outcome(std::string_view url) {
  auto origin = origin_parse(url);
  if (!origin) return origin.error();
  return origin->scheme + " " + origin->host + " " + std::to_string(origin->port) +
         (origin->secure ? " secure" : " plain");
}

TEST(Origin, ParsesSchemeHostAndPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.example", "https api.example 443 secure"},
      {"http://api.example", "http api.example 80 plain"},
      {"wss://api.example/ws", "wss api.example 443 secure"},
      {"ws://127.0.0.1:9000/ws", "ws 127.0.0.1 9000 plain"},
      {"https://api.example:8443", "https api.example 8443 secure"},
      {"http://localhost:8080///", "http localhost 8080 plain"},
      {"http://[::1]:8080/net/observe", "http ::1 8080 plain"},
      {"https://[fd00::11]", "https fd00::11 443 secure"},
      {"http://host:/x", "http host 80 plain"},
      {"https://host?query", "https host 443 secure"},
      {"HTTPS://host", "URL has no http, https, ws or wss scheme"},
      {"ftp://host", "URL has no http, https, ws or wss scheme"},
      {"api.example:443", "URL has no http, https, ws or wss scheme"},
      {"", "URL has no http, https, ws or wss scheme"},
      {"https://", "URL has no host"},
      {"https:///path", "URL has no host"},
      {"http://:80", "URL has no host"},
      {"http://user:secret@host", "URL carries user information"},
      {"http://host:0", "URL port is not a number from 1 to 65535"},
      {"http://host:65536", "URL port is not a number from 1 to 65535"},
      {"http://host:8o", "URL port is not a number from 1 to 65535"},
      {"http://host:123456", "URL port is not a number from 1 to 65535"},
      {"http://[::1]x", "URL port is not a number from 1 to 65535"},
      {"http://[::1", "URL has an unclosed IPv6 address"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(outcome(url), expected) << url;
}

TEST(Origin, RequestTargetAndHostHeader) {
  const struct {
    std::string_view url;
    std::string_view target;
    std::string_view host_header;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "/ws", "127.0.0.1:8080"},
      {"wss://api.example.test/ws", "/ws", "api.example.test"},
      {"ws://[::1]:9/x/y", "/x/y", "[::1]:9"},
      {"ws://host", "/", "host"},
      {"ws://host:80/ws", "/ws", "host"},
      {"wss://host:80/ws", "/ws", "host:80"},
      {"https://host:443", "/", "host"},
      {"http://host/a?b=c#frag", "/a?b=c", "host"},
      {"http://host?b=c", "/?b=c", "host"},
      {"http://host#frag", "/", "host"},
      {"https://[fd00::11]:8443/ws", "/ws", "[fd00::11]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origin_request_target(c.url), c.target);
    auto origin = origin_parse(c.url);
    ASSERT_TRUE(origin) << origin.error();
    EXPECT_EQ(origin_host_header(*origin), c.host_header);
  }
}

TEST(Origin, LoopbackAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true},   {"127.255.3.4", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"198.18.0.11", false},
      {"fd00::11", false},   {"::", false},             {"0.0.0.0", false},
      {"::ffff:10.0.0.1", false}, {"localhost", false}, {"", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(address_is_loopback(address), loopback) << address;
  }
}

TEST(Origin, PlaintextGoesOnlyToLoopback) {
  const auto plain = *origin_parse("http://server.test:8080");
  const auto secure = *origin_parse("wss://server.test");
  const std::string refusal =
      "unencrypted connection to 198.18.0.11 refused: ws:// and http:// are allowed only to "
      "loopback addresses";
  const struct {
    Origin origin;
    std::vector<std::string> addresses;
    std::string outcome;
  } cases[] = {
      {plain, {"127.0.0.1", "::1"}, "allowed"},
      {plain, {}, "allowed"},
      {plain, {"198.18.0.11"}, refusal},
      {plain, {"127.0.0.1", "198.18.0.11", "fd00::11"}, refusal},
      {plain,
       {"fd00::11"},
       "unencrypted connection to fd00::11 refused: ws:// and http:// are allowed only to "
       "loopback addresses"},
      {secure, {"198.18.0.11", "fd00::11"}, "allowed"},
  };
  for (const auto& c : cases) {
    auto checked = plaintext_check(c.origin, c.addresses);
    EXPECT_EQ(checked ? std::string("allowed") : checked.error(), c.outcome);
  }
}

}  // namespace
}  // namespace orb::proto
