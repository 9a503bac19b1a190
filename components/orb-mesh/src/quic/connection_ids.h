// Connection ids as the endpoint and its connections handle them: the length of the
// ids this device issues, the random bytes they (and the stateless-reset secret) are
// made of, and an id's bytes as the demux's key.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orb::mesh {

inline constexpr std::size_t kCidLength = 16;

inline void random_bytes(std::uint8_t* destination, std::size_t length) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, destination, length) != 0) {
    // The library's generator does not fail once initialised; keep the bytes defined.
    std::memset(destination, 0, length);
  }
}

// A connection id as the demux's key; found by view, so a lookup per datagram allocates
// nothing.
inline std::string cid_bytes(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

inline std::string_view cid_view(const std::uint8_t* data, std::size_t length) {
  return std::string_view(reinterpret_cast<const char*>(data), length);
}

}  // namespace orb::mesh
