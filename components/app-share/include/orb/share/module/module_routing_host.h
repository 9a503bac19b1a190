// The share module as the routing of one incoming offer sees it: the module's tables and
// history, the runtime, the event channel and the label of the transport the offer came
// over. The module's router builds one for every offer the incoming task hands it and
// passes it to route_incoming_offer. Trust goes through the module's account interface
// (resolve_peer_trust, peer_trust.h). Also here is one of the operations the host is
// built on: storing a received clipboard image.
//
// Locks are taken one at a time, except the duplicate check, which takes claimed_ids and
// pending_offers inside it. An offer whose id another transfer's history row holds (an
// outgoing transfer, another device's offer) is refused: a pending or auto-accepted
// offer of such an id is turned away at the peer and nothing is recorded or published.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/share/module/share_account.h"
#include "orb/share/receive/routing_host.h"
#include "orb/share/module/transfer_outcome.h"
#include "orb/share/module/transfer_tables.h"

namespace boost::asio {
class thread_pool;
}

namespace orb::runtime {
class Runtime;
}

namespace orb::share {

class ShareModuleRoutingHost final : public ShareRoutingHost {
 public:
  // `offer_deadline`: every pending offer's deadline instead of the transfer_timeout
  // setting's (the module configuration's).
  ShareModuleRoutingHost(ShareTables tables, std::shared_ptr<runtime::Runtime> runtime,
                         std::shared_ptr<ShareAccount> account, std::filesystem::path data_dir,
                         std::string transport,
                         std::optional<std::chrono::milliseconds> offer_deadline = std::nullopt);

  bool share_claim_incoming_transfer_id(const proto::Uuid& transfer_id) override;
  void share_release_incoming_transfer_id(const proto::Uuid& transfer_id) override;
  void share_history_record_incoming(const proto::Uuid& transfer_id,
                                     const TransferOffer& offer) override;
  void share_register_pending_offer(const proto::Uuid& transfer_id, const TransferOffer& offer,
                                    OfferDecisionHandle handle) override;
  void share_incoming_file_offer(const proto::Uuid& transfer_id, const TransferOffer& offer,
                                 const std::filesystem::path& save_dir,
                                 IncomingAcceptHandle accepted,
                                 std::optional<proto::Uuid> continues) override;
  void share_incoming_text(const proto::Uuid& transfer_id, const TransferOffer& offer,
                           std::string text) override;
  void share_incoming_paste(const proto::Uuid& transfer_id, const TransferOffer& offer,
                            const PasteManifest& manifest,
                            std::vector<std::uint8_t> content) override;
  boost::asio::awaitable<void> share_record_transfer_failure(const proto::Uuid& transfer_id,
                                                             TransferOffer offer,
                                                             ShareError error) override;
  bool share_slatebox_enabled() override;
  bool paste_receiver_installed() override;
  std::filesystem::path data_dir() override;
  PairedDeviceFacts paired_devices(const PeerKey& proven_key,
                                   const proto::Uuid& claimed_device_id) override;
  boost::asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(
      const PeerKey& proven_key) override;
  boost::asio::awaitable<std::optional<proto::Uuid>> signed_in_user() override;
  boost::asio::awaitable<std::optional<std::string>> own_devices_setting() override;
  boost::asio::awaitable<std::optional<bool>> contact_auto_trust(const proto::Uuid& owner) override;
  std::optional<std::string> auto_accept_save_dir_setting() override;
  boost::asio::awaitable<std::filesystem::path> current_save_dir() override;
  boost::asio::thread_pool& blocking_pool() override;

  const std::string& transport() const { return transport_; }

 private:
  bool refused(const proto::Uuid& transfer_id) const;

  ShareTables tables_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ShareAccount> account_;
  ShareEventPublisher events_;
  std::filesystem::path data_dir_;
  std::string transport_;
  std::optional<std::chrono::milliseconds> offer_deadline_;
  mutable std::mutex refused_mutex_;
  std::set<proto::Uuid> refused_;
};

inline constexpr std::string_view kPastesFolderName = "pastes";

// Stores a received clipboard image as "pastes/{transfer id}.bin" under `data_dir`,
// replacing an earlier one of the same id; the error text when it cannot be written.
tl::expected<std::filesystem::path, std::string> share_store_paste_image(
    const std::filesystem::path& data_dir, const proto::Uuid& transfer_id,
    std::span<const std::uint8_t> content);

}  // namespace orb::share
