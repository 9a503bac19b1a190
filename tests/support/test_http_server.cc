/*
 * Runs an HTTP server for tests on one background thread and its io_context. start() posts a job
 * to that thread, which binds each address and spawns an accept loop per acceptor, then blocks
 * until the job reports success or failure. Each accepted socket gets a coroutine of its own that
 * reads a request, calls the handler and writes the response until the connection ends. Acceptors
 * are touched on the server's thread alone, so the destructor also posts its closing work there
 * and waits before it ends the thread.
 */
#include "support/test_http_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <future>

#include "support/namespace_io_thread.h"

namespace orb::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The handler runs inline in this coroutine, so one that blocks holds up the other connections and
// the accept loops too. Socket and handler are taken by value because the frame outlives the
// caller's variables.
asio::awaitable<void> serve_connection(tcp::socket socket, HttpHandler handler) {
  // Kept across requests: a read may take in bytes of the next request, and a fresh buffer each
  // time would lose them.
  boost::beast::flat_buffer buffer;
  boost::system::error_code error;
  // A peer already gone leaves a default endpoint here, and the next read or write ends the
  // connection.
  const auto remote = socket.remote_endpoint(error);
  while (true) {
    HttpRequest request;
    auto [read_error, read_bytes] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    http_set_remote_address(request, remote);
    HttpResponse response;
    try {
      response = handler(request);
    } catch (const std::exception&) {
      response = http_json_response(request, 500, "{\"message\":\"test handler threw\"}");
    }
    // Set after the handler, so a route need not care about keep-alive or Content-Length.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, written] =
        co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, HttpHandler handler) {
  while (true) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Closing the acceptor completes the pending accept with operation_aborted. Other errors
      // concern one connection, such as a client that gave up early, and the loop goes on.
      if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), handler),
                   asio::detached);
  }
}

tl::expected<std::shared_ptr<tcp::acceptor>, std::string> listen_on(asio::io_context& context,
                                                                    const std::string& address,
                                                                    std::uint16_t port) {
  boost::system::error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) return tl::unexpected(fmt::format("{} is not an address", address));
  auto acceptor = std::make_shared<tcp::acceptor>(context);
  const tcp::endpoint endpoint(ip, port);
  acceptor->open(endpoint.protocol(), error);
  // Must precede bind. It keeps an IPv6 wildcard from claiming the same port for IPv4 as well.
  if (!error && ip.is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return tl::unexpected(fmt::format("listening on {}: {}", address, error.message()));
  return acceptor;
}

}  // namespace

struct TestHttpServer::State {
  std::unique_ptr<NamespaceIoThread> io;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
};

tl::expected<std::unique_ptr<TestHttpServer>, std::string> TestHttpServer::start(
    std::vector<std::string> addresses, HttpHandler handler,
    const std::filesystem::path& network_namespace) {
  // With no address the loop below would count as a success on port 0.
  if (addresses.empty()) return tl::unexpected(std::string("no address to listen on"));
  auto io = NamespaceIoThread::start(network_namespace);
  if (!io) return tl::unexpected(io.error());
  std::unique_ptr<TestHttpServer> server(new TestHttpServer());
  server->state_ = std::make_shared<State>();
  server->state_->io = std::move(*io);
  server->addresses_ = addresses;

  // The sockets are opened on the server's own thread, which is in the namespace. The
  // promise is shared with the job: the waiter may go on before set_value has returned.
  auto opened = std::make_shared<std::promise<std::string>>();
  auto opened_result = opened->get_future();
  asio::post(server->state_->io->context(), [&server, &addresses, &handler, opened] {
    auto& context = server->state_->io->context();
    std::string failure;
    for (int attempt = 0; attempt < 20; ++attempt) {
      server->state_->acceptors.clear();
      failure.clear();
      std::uint16_t port = 0;
      for (const auto& address : addresses) {
        auto acceptor = listen_on(context, address, port);
        if (!acceptor) {
          failure = acceptor.error();
          break;
        }
        port = (*acceptor)->local_endpoint().port();
        server->state_->acceptors.push_back(std::move(*acceptor));
      }
      if (failure.empty()) {
        server->port_ = port;
        break;
      }
    }
    // Loops start only once every address is bound: a running loop shares ownership of its
    // acceptor, so clear() in a retry would not free the port.
    if (failure.empty()) {
      for (const auto& acceptor : server->state_->acceptors) {
        asio::co_spawn(context, accept_loop(acceptor, handler), asio::detached);
      }
    }
    // The last step, since start() may return once the value is set and the captured references
    // then dangle.
    opened->set_value(failure);
  });
  // On failure the destructor of `server` runs here and needs the thread still running.
  if (auto failure = opened_result.get(); !failure.empty()) return tl::unexpected(failure);
  return server;
}

TestHttpServer::~TestHttpServer() {
  if (!state_) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto closed_result = closed->get_future();
  asio::post(state_->io->context(), [state = state_, closed] {
    for (const auto& acceptor : state->acceptors) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    // No socket may outlive the context it belongs to; what the accept loops still hold
    // goes with their frames when the context is destroyed.
    state->acceptors.clear();
    closed->set_value();
  });
  closed_result.wait();
  // Reset here, on the caller's thread, because the posted job holds a reference to the state too
  // and could otherwise be the last owner, ending the thread from within itself.
  state_->io.reset();
}

std::string TestHttpServer::url(std::size_t index) const {
  // Throws std::out_of_range for an index past the address list.
  const auto& address = addresses_.at(index);
  if (address.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", address, port_);
  return fmt::format("http://{}:{}", address, port_);
}

void http_set_remote_address(HttpRequest& request, const tcp::endpoint& remote) {
  request.set(kRemoteAddressField, endpoint_text(remote));
}

HttpResponse http_json_response(const HttpRequest& request, unsigned status, std::string body) {
  HttpResponse response{static_cast<http::status>(status), request.version()};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  // Beast throws here for a non-empty body with a status that allows none, such as 204, so `body`
  // must be empty for those.
  response.prepare_payload();
  return response;
}

}  // namespace orb::test
