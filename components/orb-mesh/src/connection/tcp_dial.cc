// Dialing one TCP address under a time limit.
#include "orb/mesh/connection/tcp_dial.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <vector>

#include "orb/log/log.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/net/socket_buffers.h"
#include "orb/rt/concurrent_wait.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The connect's own error, or none once connected. A cancellation is not an outcome
// of the connect: it travels on as the exception that ends the caller.
asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket,
                                                          const tcp::endpoint& endpoint) {
  try {
    // use_awaitable throws on failure, so an ordinary error such as a refusal is caught and handed
    // back as a code.
    co_await socket.async_connect(endpoint, asio::use_awaitable);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) throw;
    co_return failure.code();
  }
  co_return boost::system::error_code{};
}

}  // namespace

// Carries over address and port only; the flow info is left out.
tcp::endpoint tcp_endpoint_of(const SocketAddress& address) {
  return tcp::endpoint(address.address, address.port);
}

// The time limit covers the connect alone, as the deadline is taken after the socket is set up.
// address and clock are references and must outlive the call.
asio::awaitable<tl::expected<tcp::socket, MeshError>> mesh_tcp_connect_configured(
    const SocketAddress& address, rt::Clock::duration time_limit,
    std::optional<std::size_t> send_buffer_size, std::optional<std::size_t> receive_buffer_size,
    rt::Clock& clock) {
  const tcp::endpoint endpoint = tcp_endpoint_of(address);
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  // Opened explicitly, since the options and the native handle below need an open socket before
  // the connect starts.
  socket.open(endpoint.protocol(), error);
  if (error) {
    co_return tl::unexpected(MeshError::tcp_failed("failed to create socket: " + error.message()));
  }
  socket.set_option(tcp::no_delay(true), error);
  if (error) {
    log::debug(kConnectionLogTarget, "failed to set TCP_NODELAY", {{"error", error.message()}});
  }
  // Sizes are applied before connecting because TCP settles its window scaling in the handshake.
  mesh_set_socket_buffers(send_buffer_size, receive_buffer_size, socket.native_handle());

  const auto deadline = rt::deadline_after(clock, time_limit);
  // Two layers of result: an empty outer value means the time ran out, while a set error code
  // inside means the connect itself failed.
  auto connected = co_await rt::run_until(clock, deadline, connect_socket(socket, endpoint));
  if (!connected) {
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(time_limit);
    co_return tl::unexpected(
        MeshError::tcp_failed(fmt::format("timed out after {}ms", limit_ms.count())));
  }
  if (*connected) co_return tl::unexpected(MeshError::tcp_failed(connected->message()));
  co_return std::move(socket);
}

namespace {

// The first attempt that connects ends the others.
struct FirstConnected {
  // Runs after each attempt ends. One that threw or returned no socket leaves the others running.
  asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                       const std::optional<tcp::socket>& socket) const {
    if (!error && socket) return asio::cancellation_type::terminal;
    return asio::cancellation_type::none;
  }
};

}  // namespace

// Yields nothing for an empty list or when all attempts end without a socket or an exception. The
// addresses must stay valid until it finishes.
asio::awaitable<std::optional<TcpDialWinner>> tcp_dial_first(std::span<const SocketAddress> addresses,
                                                            TcpDialAttempt attempt) {
  if (addresses.size() > kTcpDialCap) addresses = addresses.first(kTcpDialCap);
  if (addresses.empty()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  using Attempt = decltype(asio::co_spawn(executor, attempt(addresses[0]), asio::deferred));
  std::vector<Attempt> attempts;
  attempts.reserve(addresses.size());
  for (const SocketAddress& address : addresses) {
    // deferred packages each attempt without starting it; they are launched together by
    // async_wait, so none waits for an earlier one to fail.
    attempts.push_back(asio::co_spawn(executor, attempt(address), asio::deferred));
  }
  // Resumes only when all attempts have ended, cancelled ones included. order lists them by
  // finish, while errors and sockets are indexed by address position.
  auto [order, errors, sockets] = co_await asio::experimental::make_parallel_group(std::move(attempts))
                                      .async_wait(FirstConnected{}, asio::use_awaitable);
  // The earliest finisher with a socket wins: for order 2, 0, 1 where 2 came back empty and 0
  // connected, the result is addresses[0]. Any later socket closes with the vector.
  for (const std::size_t index : order) {
    if (errors[index] || !sockets[index]) continue;
    co_return TcpDialWinner{std::move(*sockets[index]), addresses[index]};
  }
  // Reached without a winner: the earliest exception is passed on, so a cancellation or unexpected
  // error is not mistaken for plain failure to connect.
  for (const std::size_t index : order) {
    if (errors[index]) std::rethrow_exception(errors[index]);
  }
  co_return std::nullopt;
}

}  // namespace orb::mesh
