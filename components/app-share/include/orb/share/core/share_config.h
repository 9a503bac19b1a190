// The share module's configuration: the save folder and the tuning values of every
// transfer. The service start builds it once, with the save folder it resolved, before
// the module exists; the transfer manager holds it and every send task and the
// transfer listener read their own copy, so a later change of the save folder setting
// reaches sends only through the runtime's save folder, never through this record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "orb/mesh/quic/local_addresses.h"

namespace orb::share {

struct ShareConfig {
  static constexpr std::uint64_t kDefaultSendWindowBytes = 1048576;
  static constexpr std::uint64_t kDefaultPipelineDepth = 4;
  static constexpr std::uint64_t kDefaultSendBufferSize = 4194304;
  // The receive buffer asked for on the TCP transfer listener (and so inherited by
  // every accepted connection).
  static constexpr std::uint64_t kDefaultReceiveBufferSize = 4194304;
  static constexpr std::uint32_t kDefaultChunkSize = 262144;

  // Where received files are written.
  std::filesystem::path save_dir;
  // Handed unchanged to the senders and the connection strategy.
  std::uint64_t send_window_bytes = kDefaultSendWindowBytes;
  std::uint64_t pipeline_depth = kDefaultPipelineDepth;
  std::uint64_t send_buffer_size = kDefaultSendBufferSize;
  std::uint64_t receive_buffer_size = kDefaultReceiveBufferSize;
  std::uint32_t chunk_size = kDefaultChunkSize;
  // Test timings and switches, which the service's start reads from the environment:
  // every incoming offer's deadline instead of the transfer_timeout setting's
  // (VELTRINO_TEST_OFFER_DEADLINE_MS), the candidate exchange's warm tick and retire
  // grace (VELTRINO_TEST_WARM_TICK_MS, VELTRINO_TEST_RETIRE_GRACE_MS), and the switches
  // over the addresses QUIC offers (ORB_MESH_TEST_RELAY_ONLY, ORB_MESH_TEST_EXCLUDE_OVERLAY;
  // the filter over a peer's candidates reads the second itself each time it judges an
  // address).
  std::optional<std::chrono::milliseconds> offer_deadline;
  std::optional<std::chrono::milliseconds> exchange_warm_tick;
  std::optional<std::chrono::milliseconds> exchange_retire_grace;
  mesh::LocalAddressSwitches local_addresses;
  // PEM certificates a TURN server over TLS is trusted by besides the system's roots (the
  // test CA of VELTRINO_TEST_CA_FILE); the certificate check itself always stays on.
  std::vector<std::string> extra_roots_pem;

  bool operator==(const ShareConfig&) const = default;
};

// The defaults with `save_dir` as the save folder.
inline ShareConfig share_config_with_save_dir(std::filesystem::path save_dir) {
  ShareConfig config;
  config.save_dir = std::move(save_dir);
  return config;
}

}  // namespace orb::share
