// The part of the share module that outgoing transfers share: the configuration, the
// connection context the service start hands in, the resume-state store over
// "transfer_state.db", the failure store, the performance table, the QUIC services
// the start binds and the send engines the module's start builds once over its
// connection stages. It lives as long as the module; everything in it guards itself.
//
// Each transfer gets from it a progress channel (a watch value whose first value is
// Offering) and a cancel token. A send task that pauses to reconnect reports it with
// sender_transfer_notify, which raises the counts to what the receiver confirmed.
//
// Creating the manager fails only when the resume-state store cannot be opened; the
// service cannot start then. When the manager goes, the store's queue is closed and its
// writer given up to 5 s to apply what is queued.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <tl/expected.hpp>

#include "orb/identity/device_identity.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/proto/uuid.h"
#include "orb/rt/cancel_token.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/quic/quic_transfer_endpoint.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/core/share_config.h"
#include "orb/share/core/share_error.h"
#include "orb/share/store/transfer_perf_table.h"
#include "orb/share/core/transfer_progress.h"
#include "orb/share/send/send_connector.h"

namespace orb::share {

// What the send tasks hand to the connection strategy and the senders: this device's
// identity, which proves every transfer to its peer.
struct TransportContext {
  identity::DeviceIdentity identity;
};

class TransferManager {
 public:
  TransferManager(std::shared_ptr<const TransportContext> transport_context, ShareConfig config,
                  ResumeStateStore resume_store, std::shared_ptr<FailureStore> failures,
                  std::shared_ptr<TransferPerfTable> perf_table)
      : transport_context_(std::move(transport_context)),
        config_(std::move(config)),
        resume_store_(std::move(resume_store)),
        failures_(std::move(failures)),
        perf_table_(std::move(perf_table)) {}
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;
  ~TransferManager();

  const std::shared_ptr<const TransportContext>& transport_context() const {
    return transport_context_;
  }
  const identity::DeviceIdentity& identity() const { return transport_context_->identity; }
  const ShareConfig& config() const { return config_; }
  const ResumeStateStore& resume_store() const { return resume_store_; }
  const std::shared_ptr<FailureStore>& failures() const { return failures_; }
  const std::shared_ptr<TransferPerfTable>& perf_table() const { return perf_table_; }

  // Set once each: the first value stays for the manager's life and a later one is
  // dropped (false).
  bool set_quic_endpoint(std::shared_ptr<const QuicTransferEndpoint> endpoint);
  std::shared_ptr<const QuicTransferEndpoint> quic_endpoint() const;
  bool set_quic_exchange(std::shared_ptr<mesh::CandidateExchange> exchange);
  std::shared_ptr<mesh::CandidateExchange> quic_exchange() const;
  // The connection stages and the engines built over them, which every send of the
  // module drives. Until they are set no stage runs: a send has no engines, and a peer
  // that announces QUIC counts as one without it.
  bool set_send_engines(mesh::ConnectionStages stages, SendEngines engines);
  mesh::ConnectionStages connection_stages() const;
  std::optional<SendEngines> send_engines() const;

 private:
  const std::shared_ptr<const TransportContext> transport_context_;
  const ShareConfig config_;
  const ResumeStateStore resume_store_;
  const std::shared_ptr<FailureStore> failures_;
  const std::shared_ptr<TransferPerfTable> perf_table_;
  mutable std::mutex mutex_;
  std::shared_ptr<const QuicTransferEndpoint> quic_endpoint_;
  std::shared_ptr<mesh::CandidateExchange> quic_exchange_;
  mesh::ConnectionStages stages_;
  std::optional<SendEngines> engines_;
};

// Opens the resume-state store in `data_dir` and builds the manager with an empty
// failure store and performance table; the store's error when it cannot be opened.
tl::expected<std::shared_ptr<TransferManager>, ShareError> transfer_manager_new(
    TransportContext transport_context, ShareConfig config, const std::filesystem::path& data_dir);

// What a transfer starts with: its progress channel (first value Offering with
// `total_bytes`), a receiver of it and its cancel token.
struct TransferChannels {
  ProgressSender progress;
  ProgressReceiver receiver;
  rt::CancelToken cancel;
};
TransferChannels transfer_channels_new(const proto::Uuid& transfer_id, std::uint64_t total_bytes);

// Publishes Paused with no speed and no estimate, the counts of the current value
// raised to what the newest resume row of the transfer confirms (bytes, and chunks
// when the row names a chunk size). No row or an unavailable store leaves the counts
// as they were; Paused is published in every case.
boost::asio::awaitable<void> sender_transfer_notify(ProgressSender& progress,
                                                    const ResumeStateStore& resume_store,
                                                    proto::Uuid transfer_id);

}  // namespace orb::share
