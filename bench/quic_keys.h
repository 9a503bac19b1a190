// What the QUIC benchmarks share: a fresh device key, the public half a dial checks, and
// the CPU time of the calling thread (an io thread's, when read on it).
#pragma once

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "orb/identity/device_identity.h"
#include "orb/mesh/quic/error.h"

namespace orb::bench {

inline identity::DeviceSigningKey random_key() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  return identity::DeviceSigningKey::from_secret(secret);
}

inline mesh::QuicKey public_of(const identity::DeviceSigningKey& key) {
  mesh::QuicKey out{};
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin());
  return out;
}

inline double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace orb::bench
