/*
 * Takes an incoming offer from its arrival to a transfer, a delivered item, a pending question or
 * a refusal. route_incoming_offer is the entry: it claims the offer's key, then resumes an
 * accepted transfer, hands a text or clipboard item to its own route, or lets route_auto_accept
 * choose between saving at once and asking the user. Text and clipboard items are received into a
 * staging folder, read back whole and passed to the host, and their file work runs on the host's
 * blocking pool. Failures end as log lines and host records, not as errors to the caller.
 */
#include "orb/share/receive/routing.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <system_error>

#include "orb/identity/identity_store.h"
#include "orb/proto/io_error.h"
#include "orb/proto/utf8.h"
#include "orb/rt/blocking.h"
#include "orb/share/wire/paste_container.h"
#include "orb/share/transfer/staging.h"
#include "orb/share/receive/transfer_decision.h"
#include "orb/share/receive/text_rate_limit.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Holds the claim on an offer key until it is released or the routing goes away.
class ClaimGuard {
 public:
  // Keeps a plain pointer, so the host must outlive the guard; the routing coroutine holds a
  // shared pointer to it for that long.
  ClaimGuard(ShareRoutingHost& host, const proto::Uuid& id) : host_(&host), id_(id) {}
  // A copy would release the same claim a second time.
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;
  ~ClaimGuard() { release(); }
  void release() {
    // The exchange clears the pointer, so the destructor does nothing after an explicit release.
    if (host_ != nullptr) std::exchange(host_, nullptr)->share_release_incoming_transfer_id(id_);
  }

 private:
  ShareRoutingHost* host_;
  proto::Uuid id_;
};

// A blocking job that did not run to its end fails like the file operation would.
proto::IoError pool_failed(const rt::BlockingError&) {
  return proto::io_error_background_task_failed();
}

asio::awaitable<tl::expected<void, proto::IoError>> create_staging_dir(ShareRoutingHost& host,
                                                                       fs::path dir) {
  auto create = [dir]() -> tl::expected<void, proto::IoError> {
    std::error_code failure;
    // A folder that already exists is no error here, so one left behind under the same name does
    // not stop the item.
    fs::create_directories(dir, failure);
    if (failure) return tl::unexpected(proto::io_error_from_error_code(failure));
    return {};
  };
  co_return co_await rt::run_blocking(host.blocking_pool(), std::move(create), pool_failed);
}

// A failure to remove is ignored: nothing depends on the folder being gone.
asio::awaitable<void> remove_staging_dir(ShareRoutingHost& host, fs::path dir) {
  auto remove = [dir]() -> tl::expected<void, proto::IoError> {
    std::error_code failure;
    fs::remove_all(dir, failure);
    if (failure) return tl::unexpected(proto::io_error_from_error_code(failure));
    return {};
  };
  auto outcome = co_await rt::run_blocking(host.blocking_pool(), std::move(remove));
  (void)outcome;
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, proto::IoError>> read_staged(
    ShareRoutingHost& host, fs::path file) {
  auto read = [file] { return routing_read_staged_item(file); };
  co_return co_await rt::run_blocking(host.blocking_pool(), std::move(read), pool_failed);
}

// A text or clipboard item announcing more than the limit: Reject, before anything else.
bool reject_oversized_item(IncomingOffer& incoming, const std::string& tid) {
  const std::uint64_t size = routing_announced_size(incoming.offer);
  // This is the size the sender announced, and a size of exactly the limit still passes.
  if (size <= kStagedItemLimit) return false;
  log::warn(kRoutingLogTarget, "rejecting text or clipboard item over the size limit",
            {{"transfer_id", tid},
             {"sender", incoming.offer.sender_name},
             {"size", size},
             {"limit", kStagedItemLimit}});
  (void)transfer_decision_deliver(incoming);
  // True means the offer has been answered already, so the caller has only to return.
  return true;
}

// Checks size and rate before touching the disk, then stages, accepts, waits for the end and reads
// the file back. Once the staging folder exists, all outcomes run on to its removal at the bottom.
asio::awaitable<void> route_text_item(ShareRoutingHost& host, const proto::Uuid& id,
                                      const std::string& tid, IncomingOffer incoming) {
  if (reject_oversized_item(incoming, tid)) co_return;
  if (text_rate_refuse(incoming_text_rate_limit(), incoming, tid,
                       std::chrono::steady_clock::now())) {
    co_return;
  }
  const fs::path staging = staging_dir_name(host.data_dir() / "staging", "text", id);
  auto created = co_await create_staging_dir(host, staging);
  if (!created) {
    log::warn(kRoutingLogTarget, "failed to create text staging dir",
              {{"error", created.error().display()}});
    co_return;
  }
  // The later steps and the failure records work from this copy, whatever the decision below does
  // to incoming.
  const TransferOffer offer = incoming.offer;
  auto accepted = transfer_decision_send(incoming, staging);
  if (!accepted) {
    log::warn(kRoutingLogTarget, "text transfer accept failed",
              {{"error", accepted.error().display()}});
    co_await host.share_record_transfer_failure(id, offer, std::move(accepted.error()));
  } else {
    auto received = co_await route_wait_receive_result(std::move(accepted->progress));
    if (!received) {
      log::warn(kRoutingLogTarget, "text transfer failed", {{"error", received.error().display()}});
      co_await host.share_record_transfer_failure(id, offer, std::move(received.error()));
    } else {
      auto bytes = co_await read_staged(host, staging / kTextItemName);
      std::optional<std::string> text;
      std::optional<proto::IoError> failure;
      if (!bytes) {
        failure = std::move(bytes.error());
      } else {
        std::string decoded(bytes->begin(), bytes->end());
        // The message is checked as a whole: one malformed sequence fails all of it, and no part
        // is passed on.
        if (proto::utf8_is_valid(decoded)) {
          text = std::move(decoded);
        } else {
          failure = proto::IoError::with_text(proto::IoErrorKind::InvalidData,
                                              "stream did not contain valid UTF-8");
        }
      }
      // Exactly one of failure and text is set by now, so the other branch may read the text
      // unchecked.
      if (failure) {
        log::warn(kRoutingLogTarget, "failed to read text transfer after completion",
                  {{"error", failure->display()}});
        co_await host.share_record_transfer_failure(id, offer, ShareError::io(*failure));
      } else {
        log::info(kRoutingLogTarget, "received text message",
                  {{"sender", offer.sender_name}, {"len", text->size()}});
        host.share_incoming_text(id, offer, std::move(*text));
      }
    }
  }
  // The text is in memory by this point, so the folder can go after a success as well as after a
  // failure.
  co_await remove_staging_dir(host, staging);
}

// Follows the text route's steps, but admits the item only when a receiver is installed, the
// setting is on and the sender's owner is the signed-in user.
asio::awaitable<void> route_clipboard_item(ShareRoutingHost& host, const proto::Uuid& id,
                                           const std::string& tid, IncomingOffer incoming) {
  if (reject_oversized_item(incoming, tid)) co_return;
  // The two local checks come first, so the lookups below are not awaited when the item cannot be
  // admitted anyway.
  bool admitted = host.paste_receiver_installed() && host.share_slatebox_enabled();
  if (admitted) {
    auto owner = co_await host.resolve_peer_trust(incoming.peer_identity_key);
    // An owner has to be present before the comparison below. With no owner and nobody signed in,
    // both optionals would be empty, and empty optionals compare equal.
    admitted = owner.has_value();
    if (admitted) {
      // Only one of the user's own devices may fill the clipboard.
      auto user = co_await host.signed_in_user();
      admitted = user == owner;
    }
  }
  if (!admitted) {
    log::info(kRoutingLogTarget, "rejecting paste (non-own device or no PasteReceiver installed)",
              {{"sender", incoming.offer.sender_name}});
    (void)transfer_decision_deliver(incoming);
    co_return;
  }

  const fs::path staging = staging_dir_name(host.data_dir() / "staging", "paste", id);
  auto created = co_await create_staging_dir(host, staging);
  if (!created) {
    log::warn(kRoutingLogTarget, "failed to create paste staging dir",
              {{"error", created.error().display()}});
    co_return;
  }
  const TransferOffer offer = incoming.offer;
  auto accepted = transfer_decision_send(incoming, staging);
  if (!accepted) {
    log::warn(kRoutingLogTarget, "paste transfer accept failed",
              {{"error", accepted.error().display()}});
    co_await host.share_record_transfer_failure(id, offer, std::move(accepted.error()));
  } else {
    auto received = co_await route_wait_receive_result(std::move(accepted->progress));
    if (!received) {
      log::warn(kRoutingLogTarget, "paste transfer failed",
                {{"error", received.error().display()}});
      co_await host.share_record_transfer_failure(id, offer, std::move(received.error()));
    } else {
      auto bytes = co_await read_staged(host, staging / kClipboardItemName);
      // A file that cannot be read is recorded as an I/O error, while one that was read but does
      // not decode is recorded as a protocol error.
      if (!bytes) {
        log::warn(kRoutingLogTarget, "failed to read paste transfer after completion",
                  {{"error", bytes.error().display()}});
        co_await host.share_record_transfer_failure(id, offer, ShareError::io(bytes.error()));
      } else if (auto item = decode_paste_manifest(*bytes); !item) {
        log::warn(kRoutingLogTarget, "failed to parse paste payload after completion",
                  {{"error", item.error()}});
        co_await host.share_record_transfer_failure(
            id, offer,
            ShareError::protocol(fmt::format("invalid paste payload: {}", item.error())));
      } else {
        // Logged before the call below, which moves the body away and with it the length.
        log::info(kRoutingLogTarget, "received paste",
                  {{"sender", offer.sender_name},
                   {"content_type", item->manifest.content_type},
                   {"len", item->body.size()}});
        host.share_incoming_paste(id, offer, item->manifest, std::move(item->body));
      }
    }
  }
  co_await remove_staging_dir(host, staging);
}

// Unicode White_Space, as the setting's blank test reads it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// A field holds either a string or a bool. std::get throws on any other alternative, so a new
// value type needs a branch of its own here.
void routing_log_emit(const std::vector<RoutingLogEvent>& events) {
  for (const auto& entry : events) {
    std::vector<log::Field> fields;
    fields.reserve(entry.fields.size());
    for (const auto& [name, value] : entry.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        fields.push_back(log::Field{name, log::FieldValue(*text)});
      } else {
        fields.push_back(log::Field{name, log::FieldValue(std::get<bool>(value))});
      }
    }
    log::emit(entry.level, entry.target, entry.message, std::span<const log::Field>(fields));
  }
}

// Drives auto_accept_decide: asks, looks up the one fact it names, and asks again until there is a
// verdict. An unpaired contact takes four lookups (paired devices, owner, signed-in user, contact
// trust), and the fifth ask decides. Each lookup must fill the fact that was asked for, or the
// loop would ask for it forever.
asio::awaitable<bool> route_auto_accept(ShareRoutingHost& host, const IncomingOffer& incoming) {
  AutoAcceptFacts facts;
  facts.proven_key = incoming.peer_identity_key;
  facts.claimed_device_id = incoming.offer.sender_device_id;
  std::size_t emitted = 0;
  const auto step = [&facts, &emitted] {
    AutoAcceptStep next = auto_accept_decide(facts);
    // Each ask replays the decision from the top and returns the earlier events again, so only
    // those past the count already logged are new. A key mismatch warned about on the second ask
    // comes back on the third, but emitted is 1 by then and it is not logged twice.
    if (next.events.size() > emitted) {
      const std::vector<RoutingLogEvent> fresh(
          next.events.begin() + static_cast<std::ptrdiff_t>(emitted), next.events.end());
      routing_log_emit(fresh);
      emitted = next.events.size();
    }
    return next;
  };

  for (;;) {
    AutoAcceptStep next = step();
    if (next.accept) co_return *next.accept;
    switch (next.need) {
      case AutoAcceptNeed::PairedDevices: {
        auto paired = host.paired_devices(facts.proven_key, facts.claimed_device_id);
        facts.paired_by_key = std::move(paired.by_key);
        facts.paired_by_claimed_id = std::move(paired.by_claimed_id);
        break;
      }
      case AutoAcceptNeed::Owner: {
        auto owner = co_await host.resolve_peer_trust(facts.proven_key);
        // The assignment sets the outer optional even when no owner was found, which marks the
        // question as asked.
        facts.owner = std::move(owner);
        break;
      }
      case AutoAcceptNeed::SignedInUser: {
        auto user = co_await host.signed_in_user();
        facts.signed_in_user = std::move(user);
        break;
      }
      case AutoAcceptNeed::OwnDevicesSetting: {
        auto setting = co_await host.own_devices_setting();
        facts.own_devices_setting = std::move(setting);
        break;
      }
      case AutoAcceptNeed::ContactTrust: {
        // Both dereferences hold: contact trust is asked for only after an owner was found.
        auto trust = co_await host.contact_auto_trust(**facts.owner);
        facts.contact_auto_trust = std::move(trust);
        break;
      }
    }
  }
}

// Looks up the proven key first and the claimed id only when no device has that key. The claimed
// id serves just to notice a device that turns up with another key.
PairedDeviceFacts routing_paired_devices(identity::IdentityStore& store, const PeerKey& proven_key,
                                         const proto::Uuid& claimed_device_id) {
  PairedDeviceFacts facts{std::nullopt, std::nullopt};
  auto by_key = identity::identity_store_get_paired_device_by_key(store, proven_key);
  if (!by_key) {
    // The error travels as the value of by_key. The claimed id stays unset, which is fine because
    // the decision does not read it after a failed lookup.
    facts.by_key = tl::unexpected(by_key.error().display());
    return facts;
  }
  facts.by_key = std::move(*by_key);
  if (facts.by_key->has_value()) return facts;
  // A failed lookup of the claimed id counts as none.
  auto claimed =
      identity::identity_store_get_paired_device(store, proto::uuid_to_string(claimed_device_id));
  facts.by_claimed_id = claimed ? std::move(*claimed) : std::nullopt;
  return facts;
}

// Decodes the UTF-8 by hand and stops at the first character that is not white space; empty text
// counts as blank. The bytes E3 80 80 show the steps: the lead gives length 3 and code 3, the next
// byte makes it 0xC0, the last 0x3000, which is a white space character.
bool routing_text_is_blank(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t code = lead;
    if (lead >= 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0x80) {
      return false;  // not text at all, so not blank
    }
    // A sequence cut off by the end of the text is not blank, and this test keeps the loop below
    // from reading past the end.
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if (!is_white_space(code)) return false;
    at += length;
  }
  return true;
}

// An offer with no manifest, or an empty one, counts as one file.
std::uint64_t routing_offered_count(const TransferOffer& offer) {
  return offer.manifest && !offer.manifest->empty() ? offer.manifest->size() : 1;
}

std::uint64_t routing_announced_size(const TransferOffer& offer) {
  // A manifest is summed only from two entries up; with one or none, the offer's own file_size is
  // the answer.
  if (offer.manifest && offer.manifest->size() >= 2) {
    std::uint64_t sum = 0;
    for (const auto& entry : *offer.manifest) {
      // The sum stops at the largest value instead of wrapping round to a small one that would
      // pass a size limit. With 10 summed so far and an entry of the maximum less 5, the room left
      // is the maximum less 10, so the result is the maximum, and later entries leave it there.
      sum = entry.second > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + entry.second;
    }
    return sum;
  }
  return offer.file_size;
}

asio::awaitable<fs::path> route_auto_accept_save_dir(ShareRoutingHost& host) {
  auto configured = host.auto_accept_save_dir_setting();
  // An unset or blank setting falls back to the current save folder; any other text is used as it
  // is, without trimming.
  if (configured && !routing_text_is_blank(*configured)) co_return fs::path(*configured);
  co_return co_await host.current_save_dir();
}

// Follows the progress until it reports Completed or Failed and ignores all other states. If the
// channel ends before either, that counts as a lost connection and not as success.
asio::awaitable<tl::expected<void, ShareError>> route_wait_receive_result(
    ProgressReceiver progress) {
  for (;;) {
    auto changed = co_await progress.changed();
    if (!changed) {
      co_return tl::unexpected(
          ShareError::connection_lost("the receive ended without reporting a result"));
    }
    if (changed->state.kind == proto::TransferState::Kind::Completed)
      co_return tl::expected<void, ShareError>{};
    if (changed->state.kind == proto::TransferState::Kind::Failed) {
      co_return tl::unexpected(ShareError::protocol(changed->state.failed_message));
    }
  }
}

// Reads the whole file into memory with blocking calls, so it belongs on the blocking pool. The
// limit is enforced on the bytes actually read, whatever size the sender announced.
tl::expected<std::vector<std::uint8_t>, proto::IoError> routing_read_staged_item(
    const fs::path& path, std::uint64_t limit) {
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, so what is
  // read is not a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(proto::IoError::from_errno(errno));
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    // Never more than one byte past the limit.
    const std::uint64_t room = limit + 1 - std::min<std::uint64_t>(bytes.size(), limit + 1);
    // One byte over the limit is enough to know the file is too large. With a limit of 10, a file
    // of 10 bytes leaves room for 1 and the next read finds the end; a file of 12 fills all 11 and
    // stops here, to be refused below.
    if (room == 0) break;
    const ssize_t got = ::read(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), room));
    if (got < 0) {
      // A read interrupted by a signal took nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int failure = errno;
      ::close(fd);
      return tl::unexpected(proto::IoError::from_errno(failure));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
  }
  ::close(fd);
  if (bytes.size() > limit) {
    return tl::unexpected(
        proto::IoError::with_text(proto::IoErrorKind::InvalidData,
                                  fmt::format("staged item is larger than {} bytes", limit)));
  }
  return bytes;
}

// Holds the host by shared pointer so that it stays alive across all the waits below, including
// those in the text and clipboard routes.
asio::awaitable<void> route_incoming_offer(std::shared_ptr<ShareRoutingHost> host,
                                           IncomingOffer incoming) {
  const proto::Uuid id{offer_identity_key(incoming.offer)};
  const std::string tid = proto::uuid_to_string(id);
  // The id is derived from the offer itself, so the same offer arriving twice gives the same key,
  // and the second is dropped while the first is being routed.
  if (!host->share_claim_incoming_transfer_id(id)) {
    log::info(kRoutingLogTarget, "skipping duplicate incoming transfer", {{"transfer_id", tid}});
    co_return;
  }
  // Built only after the claim succeeded; a guard on the duplicate path would release the claim
  // the first routing still holds.
  ClaimGuard claim(*host, id);

  if (incoming.accepted_dir) {
    // The transfer the user (or routing) accepted on this key, with the same files: it
    // continues where it stopped, without a second question.
    const fs::path folder = *incoming.accepted_dir;
    // A resend under a new id is a transfer of its own in the history, whose ending the
    // earlier row takes too; a reconnect under the same id continues its row.
    const std::optional<proto::Uuid> continues = incoming.continues_transfer_id;
    // The new row is recorded before the transfer starts, so a failure to start comes after the
    // row it belongs to.
    if (continues) host->share_history_record_incoming(id, incoming.offer);
    auto accepted = transfer_decision_send(incoming, folder);
    if (accepted) {
      log::info(kRoutingLogTarget, "auto-accepting reconnected transfer to resume",
                {{"transfer_id", tid}});
      host->share_incoming_file_offer(id, incoming.offer, folder, std::move(*accepted), continues);
    } else {
      log::warn(kRoutingLogTarget, "auto-resumed transfer failed to start",
                {{"error", accepted.error().display()}});
      co_await host->share_record_transfer_failure(id, incoming.offer,
                                                   std::move(accepted.error()));
    }
    co_return;
  }
  // Both cases below only log a warning. The offer then goes on like a new one, and the earlier
  // acceptance carries no weight in the verdict.
  if (incoming.checkpoint_dir && (!incoming.checkpoint_peer_key ||
                                  *incoming.checkpoint_peer_key != incoming.peer_identity_key)) {
    log::warn(kRoutingLogTarget,
              "reconnect offer proven by another key than the checkpoint's; asking the user",
              {{"transfer_id", tid},
               {"claimed_device_id", proto::uuid_to_string(incoming.offer.sender_device_id)}});
  } else if (incoming.accepted_files_changed) {
    log::warn(kRoutingLogTarget,
              "re-offer names other files than the transfer accepted; asking the user",
              {{"transfer_id", tid}, {"files", routing_offered_count(incoming.offer)}});
  }

  // The file name alone picks the text and clipboard routes. They return before the history entry
  // and the automatic accept below, which are for ordinary files.
  if (incoming.offer.file_name == kTextItemName) {
    co_await route_text_item(*host, id, tid, std::move(incoming));
    co_return;
  }
  if (incoming.offer.file_name == kClipboardItemName) {
    co_await route_clipboard_item(*host, id, tid, std::move(incoming));
    co_return;
  }

  // Recorded before the verdict, so an offer that ends up waiting for the user has its row as
  // well.
  host->share_history_record_incoming(id, incoming.offer);
  const bool accept = co_await route_auto_accept(*host, incoming);
  if (!accept) {
    // Copied beforehand because the call below moves incoming in one of its arguments, and the
    // order in which arguments are evaluated is not fixed.
    const TransferOffer offer = incoming.offer;
    host->share_register_pending_offer(id, offer, offer_decision_handle(std::move(incoming)));
    // Released only after the offer is registered as pending, so there is no moment when it is
    // neither claimed nor pending.
    claim.release();
    co_return;
  }
  const fs::path folder = co_await route_auto_accept_save_dir(*host);
  // The folder was looked up just before, so a changed setting applies from the next accepted
  // offer on.
  auto accepted = transfer_decision_send(incoming, folder);
  if (accepted) {
    log::info(kRoutingLogTarget, "auto-accepted from trusted sender", {{"transfer_id", tid}});
    host->share_incoming_file_offer(id, incoming.offer, folder, std::move(*accepted),
                                    std::nullopt);
  } else {
    log::warn(kRoutingLogTarget, "auto-accepted transfer failed to start",
              {{"error", accepted.error().display()}});
    co_await host->share_record_transfer_failure(id, incoming.offer, std::move(accepted.error()));
  }
}

}  // namespace orb::share
