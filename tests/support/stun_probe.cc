/*
 * Opens a UDP socket inside a network namespace and runs request and answer exchanges over it. The
 * descriptor belongs to one object at a time: opening hands it over, moving leaves -1 behind, and
 * the destructor closes what is left. A Binding query is built on the general exchange, which
 * sends once and reads until the matching answer or the deadline.
 */
#include "support/stun_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/netns_child.h"

namespace orb::test {

tl::expected<StunProbeSocket, std::string> StunProbeSocket::open(const std::filesystem::path& netns,
                                                                 const stun::SocketAddress& local) {
  int fd = -1;
  std::string failure;
  std::uint16_t port = 0;
  // A socket stays in the namespace it was created in, so later sends and reads need not enter it
  // again.
  auto entered = in_network_namespace(netns, [&] {
    fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::string("socket: ") + std::strerror(errno);
      return;
    }
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
      failure = std::string("bind: ") + std::strerror(errno);
      return;
    }
    // With port 0 the kernel picks the port at bind, so the number is read back from the socket.
    stun::SocketAddress bound = local;
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    ::getsockname(fd, bound.data(), &length);
    port = bound.port();
  });
  if (!entered) failure = entered.error();
  if (!failure.empty()) {
    // A failed bind leaves the descriptor open with no object to own it yet.
    if (fd >= 0) ::close(fd);
    return tl::unexpected(failure);
  }
  return StunProbeSocket(fd, port);
}

StunProbeSocket::StunProbeSocket(StunProbeSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_port_(other.local_port_) {}

StunProbeSocket& StunProbeSocket::operator=(StunProbeSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_port_ = other.local_port_;
  }
  return *this;
}

StunProbeSocket::~StunProbeSocket() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<stun::StunMessage, std::string> StunProbeSocket::exchange(
    const std::vector<std::uint8_t>& request, const stun::SocketAddress& server,
    std::chrono::milliseconds timeout) const {
  // This also guarantees that the transaction id, bytes 8 to 19 of the request, is there for the
  // comparison below.
  if (request.size() < stun::kHeaderSize) return tl::unexpected(std::string("not a STUN request"));
  if (::sendto(fd_, request.data(), request.size(), 0, server.data(),
               static_cast<socklen_t>(server.size())) < 0) {
    return tl::unexpected(std::string("sendto: ") + std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> buffer(2048);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(std::string("no answer in time"));
    pollfd entry{fd_, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check, so neither extends the
    // total time.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return tl::unexpected(std::string("recv: ") + std::strerror(errno));
    auto message = stun::stun_message_parse(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    // A datagram that does not parse or carries another transaction id, such as a late answer to
    // an earlier request, is dropped and the wait goes on.
    if (message && std::equal(message->transaction_id.begin(), message->transaction_id.end(),
                              request.begin() + 8)) {
      return *message;
    }
  }
}

tl::expected<stun::SocketAddress, std::string> StunProbeSocket::binding(
    const stun::SocketAddress& server, std::chrono::milliseconds timeout) const {
  const auto request = stun::stun_message_finish(stun::stun_message_new(stun::kBindingRequest));
  auto answer = exchange(request, server, timeout);
  if (!answer) return tl::unexpected(answer.error());
  if (answer->message_type != stun::kBindingSuccess || !answer->mapped_address) {
    return tl::unexpected(std::string("the answer is no Binding success with a mapped address"));
  }
  return *answer->mapped_address;
}

}  // namespace orb::test
