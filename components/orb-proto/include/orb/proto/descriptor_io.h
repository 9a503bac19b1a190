// Writing a whole buffer to a file descriptor, the one loop every file writer of the
// service uses: partial writes are continued and interrupted ones repeated.
#pragma once

#include <cstdint>
#include <span>

namespace orb::proto {

// 0 once every byte is written, else the errno of the failing write (EIO for a write
// that took nothing, which would otherwise repeat forever).
int descriptor_write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace orb::proto
