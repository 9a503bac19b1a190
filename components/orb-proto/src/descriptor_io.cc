#include "orb/proto/descriptor_io.h"

#include <unistd.h>

#include <cerrno>

namespace orb::proto {

int descriptor_write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (result == 0) return EIO;
    written += static_cast<std::size_t>(result);
  }
  return 0;
}

}  // namespace orb::proto
