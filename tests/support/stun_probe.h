// A plain UDP socket opened inside a namespace of the test internet, for asking STUN and
// TURN servers from a given device: one request out, the answer with the same
// transaction id back (others are dropped), under one deadline. Test code only; the
// service's own transactions live in orb-mesh.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "orb/stun/stun_message.h"
#include "support/timeouts.h"

namespace orb::test {

class StunProbeSocket {
 public:
  // Bound to `local` (port 0: any) inside the namespace at `netns`.
  static tl::expected<StunProbeSocket, std::string> open(const std::filesystem::path& netns,
                                                         const stun::SocketAddress& local);
  StunProbeSocket(StunProbeSocket&& other) noexcept;
  StunProbeSocket& operator=(StunProbeSocket&& other) noexcept;
  StunProbeSocket(const StunProbeSocket&) = delete;
  StunProbeSocket& operator=(const StunProbeSocket&) = delete;
  ~StunProbeSocket();

  std::uint16_t local_port() const { return local_port_; }

  // Sends `request` (finished bytes) and gives the parsed answer to it.
  tl::expected<stun::StunMessage, std::string> exchange(
      const std::vector<std::uint8_t>& request, const stun::SocketAddress& server,
      std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // A Binding request; the mapped address of the answer.
  tl::expected<stun::SocketAddress, std::string> binding(
      const stun::SocketAddress& server, std::chrono::milliseconds timeout = kDefaultTimeout) const;

 private:
  explicit StunProbeSocket(int fd, std::uint16_t port) : fd_(fd), local_port_(port) {}
  int fd_ = -1;
  std::uint16_t local_port_ = 0;
};

}  // namespace orb::test
