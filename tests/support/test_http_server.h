// A small HTTP/1.1 server inside the test process, on Beast, for tests of the service's
// HTTP clients. It listens on loopback (or, given a test namespace, on sockets opened
// inside it) on an ephemeral port, reads each request whole and hands it to one
// handler, a plain function from request to response; test_http_routes.h has the
// account and network-observation routes. Connections are kept alive as the client
// asks. A handler that throws gives 500.
//
// Before the handler sees a request the server writes the connection's remote endpoint
// ("127.0.0.1:41234", "[::1]:41234") into it under kRemoteAddressField, replacing
// anything a client sent under that name, so a route can tell which address family a
// request came over.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace orb::test {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

inline constexpr std::string_view kRemoteAddressField = "X-Test-Remote-Address";

// The namespace of the test process itself.
inline const std::filesystem::path kOwnNetworkNamespace = "/proc/self/ns/net";

class TestHttpServer {
 public:
  // Listens on every address of `addresses` ("127.0.0.1", "::1", "198.18.0.11"), all on
  // one port number, chosen by the system for the first and taken for the others too
  // (a clash there picks again). The sockets are opened inside `network_namespace`.
  static tl::expected<std::unique_ptr<TestHttpServer>, std::string> start(
      std::vector<std::string> addresses, HttpHandler handler,
      const std::filesystem::path& network_namespace = kOwnNetworkNamespace);

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  // Stops listening, drops every connection and joins the server's thread.
  ~TestHttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", "http://[::1]:PORT" for the listening address `index`.
  std::string url(std::size_t index = 0) const;

 private:
  struct State;
  TestHttpServer() = default;

  std::shared_ptr<State> state_;
  std::vector<std::string> addresses_;
  std::uint16_t port_ = 0;
};

// Writes `remote` into `request` under kRemoteAddressField, replacing what a client sent.
void http_set_remote_address(HttpRequest& request, const boost::asio::ip::tcp::endpoint& remote);

// A response with `status`, the JSON text `body` and its content type.
HttpResponse http_json_response(const HttpRequest& request, unsigned status, std::string body);

}  // namespace orb::test
