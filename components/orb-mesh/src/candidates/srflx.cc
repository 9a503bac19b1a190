/*
 * Finds out which address a STUN server sees for a datagram socket, and provides a handle that can
 * later send to a STUN server from that same socket. The query resolves the server, sends a
 * binding request and returns the mapping together with the server address. Ordinary failures are
 * logged and give an empty result, while cancellation is thrown. The handle owns a duplicated
 * descriptor, which moves with it and is closed once.
 */
#include "orb/mesh/candidates/srflx.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/net/mesh_error.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {

namespace asio = boost::asio;

asio::awaitable<std::optional<SrflxMapping>> quic_gather_srflx(const std::string& stun_server, DatagramSocket& socket,
                                                              const SocketAddress& local, rt::Clock& clock,
                                                              const TurnResolver& resolve) {
  auto server = co_await resolve_server_for_socket(stun_server, local, resolve);
  if (!server) {
    log::debug(kQuicCandidatesLogTarget, "STUN server DNS lookup failed",
               {{"error", server.error().display()}, {"server", stun_server}});
    co_return std::nullopt;
  }
  auto mapped = co_await stun_binding_query(socket, clock, *server);
  if (!mapped) {
    // Cut short by whoever waits for it (the gather's time limit): the server did not
    // fail, so the waiter's own line tells what happened.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    log::debug(kQuicCandidatesLogTarget, "STUN binding failed; no server-reflexive candidate",
               {{"error", mapped.error().display()}});
    co_return std::nullopt;
  }
  SocketAddress seen{mapped->address(), mapped->port(), 0};
  // The address and port accessors leave out the flow information, so it is read from the raw IPv6
  // structure and converted from network order. The family check matters because an IPv4 structure
  // has no such field.
  if (seen.is_v6()) seen.flow_info = ntohl(reinterpret_cast<const sockaddr_in6*>(mapped->data())->sin6_flowinfo);
  co_return SrflxMapping{seen, *server};
}

std::optional<NatRefreshHandle> NatRefreshHandle::duplicate(const DatagramSocket& socket, stun::SocketAddress server) {
  const int original = socket.native_handle();
  // The copy refers to the same open socket, so its sends leave from the same local port, yet each
  // descriptor is closed on its own. A negative original skips dup, which also keeps errno out of
  // that log line.
  const int copy = original < 0 ? -1 : ::dup(original);
  if (copy < 0) {
    log::debug(kQuicCandidatesLogTarget, "no send-only handle for this socket; its NAT mapping will not be refreshed",
               {{"error", original < 0 ? std::string("the socket has no descriptor") : std::string(std::strerror(errno))}});
    return std::nullopt;
  }
  return NatRefreshHandle(copy, server);
}

// Leaves -1 behind, which tells the destructor of the moved-from handle not to close anything.
NatRefreshHandle::NatRefreshHandle(NatRefreshHandle&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), server_(other.server_) {}

NatRefreshHandle& NatRefreshHandle::operator=(NatRefreshHandle&& other) noexcept {
  // Without this check a self-move would close the descriptor and then store its number again as
  // if it were open.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    server_ = other.server_;
  }
  return *this;
}

NatRefreshHandle::~NatRefreshHandle() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::error_code NatRefreshHandle::send() const {
  const auto indication = stun::stun_binding_indication_build();
  // An indication gets no reply, so nothing is read here. MSG_DONTWAIT makes a full send buffer
  // come back as an error instead of blocking the thread.
  const ssize_t sent = ::sendto(descriptor_, indication.data(), indication.size(), MSG_DONTWAIT, server_.data(),
                                static_cast<socklen_t>(server_.size()));
  if (sent < 0) return std::error_code(errno, std::system_category());
  // A short send has no errno of its own, so it is reported as a message size error.
  if (sent != static_cast<ssize_t>(indication.size())) return std::make_error_code(std::errc::message_size);
  return {};
}

}  // namespace orb::mesh
