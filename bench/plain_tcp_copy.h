// The plainest copy of a file over TCP, the baseline the transfer benchmarks are read
// against: one read/write loop per side with a 256 KiB buffer, the receiver writing to
// a file and ending with fdatasync (which a verified received file gets too).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace orb::bench {

inline constexpr std::size_t kPlainCopyBuffer = 262144;

inline bool plain_write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// file -> a connected socket, then a half-close and a wait for the peer's close. 0 on
// success; the socket is closed either way.
inline int plain_copy_send(const std::filesystem::path& source, int socket) {
  const int file = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0 || socket < 0) return 1;
  std::vector<char> buffer(kPlainCopyBuffer);
  int code = 0;
  for (;;) {
    const ssize_t got = ::read(file, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) code = 1;
    if (got <= 0) break;
    if (!plain_write_all(socket, buffer.data(), static_cast<std::size_t>(got))) {
      code = 1;
      break;
    }
  }
  ::shutdown(socket, SHUT_WR);
  char end;
  while (::read(socket, &end, 1) > 0) {
  }
  ::close(file);
  ::close(socket);
  return code;
}

// An accepted socket -> file, then fdatasync. 0 when exactly `expected` bytes came.
inline int plain_copy_receive(int socket, const std::filesystem::path& destination,
                              std::uint64_t expected) {
  const int file = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (socket < 0 || file < 0) return 1;
  std::vector<char> buffer(kPlainCopyBuffer);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(socket, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 1;
    if (got == 0) break;
    if (!plain_write_all(file, buffer.data(), static_cast<std::size_t>(got))) return 1;
    total += static_cast<std::uint64_t>(got);
  }
  const bool synced = ::fdatasync(file) == 0;
  ::close(file);
  ::close(socket);
  return synced && total == expected ? 0 : 1;
}

}  // namespace orb::bench
