// Which BLAKE3 code path hashes: portable, 4-lane SSE4.1, 8-lane AVX2 or 16-lane
// AVX-512. A process starts on the fastest one its CPU runs; tests and benchmarks
// pin a path to compare them.
#pragma once

#include <cstdint>
#include <string_view>

namespace orb::proto::blake3_detail {

// Each needs what the ones before it need, so a CPU runs a prefix of this order.
enum class Backend : std::uint8_t { kPortable, kSse41, kAvx2, kAvx512 };
inline constexpr Backend kAllBackends[] = {Backend::kPortable, Backend::kSse41, Backend::kAvx2,
                                           Backend::kAvx512};

std::string_view backend_name(Backend backend);
// Whether this build and this CPU can run the backend.
bool backend_supported(Backend backend);
// The fastest supported backend; what a fresh process uses.
Backend best_backend();
Backend active_backend();
// Process-wide switch for tests and benchmarks. Returns false, and changes nothing,
// if the backend is not supported.
bool set_backend(Backend backend);

// Pins a backend for a scope and restores the previous one afterwards.
class ScopedBackend {
 public:
  explicit ScopedBackend(Backend backend);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;
  // False if the requested backend is unsupported (the previous one stays active).
  bool ok() const;

 private:
  Backend previous_;
  bool ok_;
};

}  // namespace orb::proto::blake3_detail
