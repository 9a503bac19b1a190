// Stand-ins for the parts of the share module that arrive with later subsystems, each
// in the least form the module's construction needs, so that construction already
// runs its steps in their final order:
//
// - the transfer manager: keeps the device identity, a copy of the settings and the
//   data directory, the set-once slot for the QUIC transfer endpoint, and the
//   resume-state store over "transfer_state.db", opened with the manager; when the
//   manager goes, the store's queue is closed and its writer given up to 5 s to apply
//   what is queued. The transfers that use the checkpoints come with the transfer
//   engine.
// - the QUIC candidate-exchange service and the module's two queues (64 and 32
//   entries, the 32-entry one feeding the exchange): not created at all. They come
//   with the candidate-exchange service, which also fills the manager's exchange slot;
//   until then the module has no exchange to install into the runtime.
//
// When the resume-state store cannot be opened, the module's construction fails with
// its error.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/share/quic_endpoint_standin.h"
#include "orb/share/resume_state_store.h"
#include "orb/share/share_error.h"
#include "orb/share/transfer_settings.h"

namespace orb::share {

class TransferManager {
 public:
  TransferManager(identity::DeviceIdentity identity, TransferSettings settings,
                  std::filesystem::path data_dir, ResumeStateStore resume_state)
      : identity_(std::move(identity)),
        settings_(std::move(settings)),
        data_dir_(std::move(data_dir)),
        resume_state_(std::move(resume_state)) {}
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;
  ~TransferManager();

  const identity::DeviceIdentity& identity() const { return identity_; }
  const TransferSettings& settings() const { return settings_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const ResumeStateStore& resume_state() const { return resume_state_; }

  // Set once: the first endpoint stays for the manager's life and a later one is
  // dropped (false).
  bool set_quic_endpoint(std::shared_ptr<QuicEndpoint> endpoint);
  std::shared_ptr<QuicEndpoint> quic_endpoint() const;

 private:
  const identity::DeviceIdentity identity_;
  const TransferSettings settings_;
  const std::filesystem::path data_dir_;
  const ResumeStateStore resume_state_;
  mutable std::mutex mutex_;
  std::shared_ptr<QuicEndpoint> quic_endpoint_;
};

tl::expected<std::shared_ptr<TransferManager>, ShareError> transfer_manager_new(
    const identity::DeviceIdentity& identity, const TransferSettings& settings,
    const std::filesystem::path& data_dir);

}  // namespace orb::share
