// Byte buffers on the chunk path. Growing one does not zero the new bytes:
// every byte is overwritten by a read, a compressor or a cipher right after,
// and zero-filling 4 MiB per chunk would cost as much as sealing it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orb::share {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace orb::share
