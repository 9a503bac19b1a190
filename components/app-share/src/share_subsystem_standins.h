// Stand-ins for the parts of the share module that arrive with later subsystems, each
// in the least form the module's construction needs, so that construction already
// runs its steps in their final order:
//
// - the transfer manager: keeps the device identity, a copy of the settings and the
//   data directory, and the set-once slot for the QUIC transfer endpoint. It opens no
//   resume-state database yet ("transfer_state.db" comes with the transfer engine).
// - the QUIC candidate-exchange service and the module's two queues (64 and 32
//   entries, the 32-entry one feeding the exchange): not created at all. They come
//   with the candidate-exchange service, which also fills the manager's exchange slot;
//   until then the module has no exchange to install into the runtime.
//
// The manager's open cannot fail yet; when the real one fails, the module's
// construction fails with its error.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/share/quic_endpoint_standin.h"
#include "orb/share/share_error.h"
#include "orb/share/transfer_settings.h"

namespace orb::share {

class TransferManager {
 public:
  TransferManager(identity::DeviceIdentity identity, TransferSettings settings,
                  std::filesystem::path data_dir)
      : identity_(std::move(identity)),
        settings_(std::move(settings)),
        data_dir_(std::move(data_dir)) {}

  const identity::DeviceIdentity& identity() const { return identity_; }
  const TransferSettings& settings() const { return settings_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Set once: the first endpoint stays for the manager's life and a later one is
  // dropped (false).
  bool set_quic_endpoint(std::shared_ptr<QuicEndpoint> endpoint);
  std::shared_ptr<QuicEndpoint> quic_endpoint() const;

 private:
  const identity::DeviceIdentity identity_;
  const TransferSettings settings_;
  const std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  std::shared_ptr<QuicEndpoint> quic_endpoint_;
};

tl::expected<std::shared_ptr<TransferManager>, ShareError> transfer_manager_new(
    const identity::DeviceIdentity& identity, const TransferSettings& settings,
    const std::filesystem::path& data_dir);

}  // namespace orb::share
