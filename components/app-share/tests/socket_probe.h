// Looking at the transfer sockets from outside, the way another program on this machine
// would: what a descriptor is bound to, whether a port number is free on TCP or UDP
// (0.0.0.0 only, nothing is ever sent), and a temporary data folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "coroutine_run.h"
#include "orb/proto/unique_fd.h"
#include "support/temp_dir.h"

namespace orb::share::testing {

struct BoundAddress {
  std::string address;
  std::uint16_t port = 0;
};

// getsockname on the descriptor.
inline BoundAddress bound_address(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return {text, ntohs(address.sin_port)};
}

inline int socket_option(int socket, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(socket, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

struct Occupant {
  proto::UniqueFd socket;
  int error = 0;  // errno of the failed bind, 0 when bound
};

// Binds 0.0.0.0:`port` as a plain socket of `type` (SOCK_STREAM also listens), without
// address reuse, so the number stays taken for as long as the occupant lives.
inline Occupant occupy(int type, std::uint16_t port) {
  Occupant occupant{proto::UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(occupant.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(occupant.socket.get(), 1) != 0)) {
    occupant.error = errno;
    occupant.socket.reset();
  }
  return occupant;
}

// Runs `body` on a thread of its own in a fresh network namespace, for a test that
// counts which port numbers are free: no other test's socket, listening or in
// TIME_WAIT, can take a number from it there. Needs root, as every test here has.
template <class Body>
void in_private_network(Body&& body) {
  std::thread thread([&body] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "a network namespace of the test's own: " << std::strerror(errno);
      return;
    }
    std::forward<Body>(body)();
  });
  thread.join();
}

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Folders come from the shared test support.
using TempDir = orb::test::TempDir;

}  // namespace orb::share::testing
