// The share module's transfer settings: the values every transfer and the transfer
// listener read. Built once when the module is constructed; the parts of the module
// that need them keep their own copy, so a later change of the save folder setting
// takes effect at the next start.
#pragma once

#include <cstddef>
#include <filesystem>

namespace orb::share {

struct TransferSettings {
  // The receive buffer asked for on the TCP transfer listener (and so inherited by
  // every accepted connection).
  static constexpr std::size_t kDefaultReceiveBufferSize = 4 * 1024 * 1024;

  std::size_t receive_buffer_size = kDefaultReceiveBufferSize;
  // Where received files are written.
  std::filesystem::path save_dir;

  bool operator==(const TransferSettings&) const = default;
};

// The module's defaults with `save_dir` as the save folder.
inline TransferSettings transfer_settings_with_save_dir(std::filesystem::path save_dir) {
  TransferSettings settings;
  settings.save_dir = std::move(save_dir);
  return settings;
}

}  // namespace orb::share
