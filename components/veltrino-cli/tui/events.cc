/*
 * Takes in everything the service pushes or the poll returns and writes it into TuiApp. A
 * disconnect stores a reason and nothing else; an IPC event goes to apply_ipc_event, which passes
 * module events on to apply_share_event. Events touch single devices or transfers, while
 * tui_merge_snapshot replaces whole collections and carries over the transfer names the snapshot
 * lacks. After a change to devices or transfers, a keep-selection call must follow, because rows
 * may have moved. Pop-ups raised by events join the back of app.modals, whose front is the one
 * that takes keys.
 */
#include "events.h"

#include <algorithm>

#include "orb/cli/output.h"
#include "orb/i18n/i18n.h"
#include "orb/proto/record_reader.h"

namespace orb::tui {
namespace {

namespace ev = proto::ipc_event;
namespace share = proto::share_event;
using i18n::MessageArg;

std::string tr(const TuiApp& app, std::string_view key) { return i18n::i18n_text(app.language, key); }

// Erasing an id that is not in the map does nothing, so an ending reported twice, say by a final
// progress event and then TransferComplete, does no harm. The refresh flag is set either way.
void remove_transfer(TuiApp& app, const proto::Uuid& id) {
  app.transfers.erase(id);
  tui_list_keep_selection(app);
  app.share_refresh_pending = true;
}

void apply_share_event(TuiApp& app, const proto::ShareEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, share::IncomingTransfer>) {
          // Appending lets an offer wait its turn: the pop-up in front keeps the keys the user is
          // typing at it.
          app.modals.push_back(modal::IncomingOffer{e.offer.file_name, e.offer.sender_name,
                                                    e.transfer_id, e.offer.file_size});
        } else if constexpr (std::is_same_v<E, share::TransferProgressed>) {
          if (tui_state_running(e.progress.state)) {
            // The name is taken from the entry already held, because the progress record supplies
            // none here. A transfer first seen through a progress event gets the generic text
            // instead.
            auto found = app.transfers.find(e.transfer_id);
            std::string name = found != app.transfers.end() ? found->second.name
                                                            : tr(app, "transfer.transferring");
            app.transfers[e.transfer_id] = ActiveTransfer{std::move(name), e.progress};
            tui_list_keep_selection(app);
          } else {
            remove_transfer(app, e.transfer_id);
          }
        } else if constexpr (std::is_same_v<E, share::TransferComplete>) {
          remove_transfer(app, e.transfer_id);
          tui_set_toast(app, ToastLevel::Success,
                        i18n::i18n_translate(app.language, "tui.toast.done",
                                             {MessageArg::text("path", e.path.string())}));
        } else if constexpr (std::is_same_v<E, share::TransferFailed>) {
          remove_transfer(app, e.transfer_id);
          const std::string title =
              cli::cli_translate_params(app.language, e.diagnosis.title_key, e.diagnosis.params);
          tui_set_toast(app, ToastLevel::Error,
                        i18n::i18n_translate(app.language, "tui.toast.transferFailed",
                                             {MessageArg::text("error", title)}));
          // A cancelled transfer gets the toast alone; any other error code also opens a Failure
          // pop-up.
          if (e.record.code != proto::ErrorCode::TransferCancelled) {
            // Older Failure pop-ups go first, so three failures in a row leave one pop-up, the
            // latest, and not three to dismiss.
            std::erase_if(app.modals, [](const Modal& m) { return std::holds_alternative<modal::Failure>(m); });
            app.modals.push_back(modal::Failure{
                title, cli::cli_translate_params(app.language, e.diagnosis.body_key, e.diagnosis.params),
                cli::cli_print_failure_actions(e.diagnosis, app.language)});
          }
        } else if constexpr (std::is_same_v<E, share::TransferRejected>) {
          remove_transfer(app, e.transfer_id);
          tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.rejectedByRecipient"));
        } else if constexpr (std::is_same_v<E, share::TransferAutoAccepted>) {
          tui_set_toast(app, ToastLevel::Info,
                        i18n::i18n_translate(app.language, "tui.toast.autoAccepting",
                                             {MessageArg::text("name", tui_display_file_name(e.offer.file_name)),
                                              MessageArg::text("sender", e.offer.sender_name)}));
        } else if constexpr (std::is_same_v<E, share::IncomingText>) {
          app.modals.push_back(modal::TextReceived{e.sender_name, e.text});
        }
      },
      event);
}

void apply_ipc_event(TuiApp& app, const proto::IpcEvent& event) {
  if (const auto* module = std::get_if<ev::Module>(&event)) {
    // A module event that does not convert to a share event is dropped here.
    if (auto share_event = share_event_from_module_event(event)) apply_share_event(app, *share_event);
    (void)module;
    return;
  }
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::DeviceFound>) {
          auto found = std::find_if(app.devices.begin(), app.devices.end(),
                                    [&](const proto::IpcDevice& d) { return d.id == e.device.id; });
          // A device is matched by id: one found again is overwritten in its own row, and a new
          // one goes to the end, so the list holds no duplicates.
          if (found != app.devices.end()) {
            *found = e.device;
          } else {
            app.devices.push_back(e.device);
          }
          tui_devices_keep_selection(app);
        } else if constexpr (std::is_same_v<E, ev::DeviceLost>) {
          std::erase_if(app.devices, [&](const proto::IpcDevice& d) { return d.id == e.device_id; });
          tui_devices_keep_selection(app);
        } else if constexpr (std::is_same_v<E, ev::SuggestContact>) {
          app.modals.push_back(modal::Confirm{
              tr(app, "tui.modal.addContactTitle"),
              i18n::i18n_translate(app.language, "tui.modal.addContactMsg",
                                   {MessageArg::text("name", e.display_name)}),
              ConfirmAction{ConfirmAction::Kind::AddContact, e.user_id}});
        } else if constexpr (std::is_same_v<E, ev::PinSasReady> || std::is_same_v<E, ev::Resync>) {
          // Neither event's content is read. The flag asks for a fresh snapshot, and
          // tui_merge_snapshot then opens the SasWords pop-up from pending_sas.
          app.snapshot_refresh_pending = true;
        } else if constexpr (std::is_same_v<E, ev::PinPairingResult>) {
          // A result settles the pairing either way, so this peer's words are withdrawn. Prompts
          // for other peers stay.
          std::erase_if(app.modals, [&](const Modal& m) {
            const auto* words = std::get_if<modal::SasWords>(&m);
            return words != nullptr && words->peer_device_id == e.peer.id;
          });
          // Success needs both conditions: a result without an error but with paired still false
          // is reported as a failure.
          if (!e.error && e.peer.paired) {
            tui_set_toast(app, ToastLevel::Success,
                          i18n::i18n_translate(app.language, "tui.toast.pairedWith",
                                               {MessageArg::text("name", e.peer.display_name)}));
          } else {
            tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.pairingFailed"));
          }
        } else if constexpr (std::is_same_v<E, ev::ConnectivityChanged>) {
          app.connectivity = e.connectivity;
        }
      },
      event);
}

}  // namespace

bool tui_state_running(const proto::TransferState& state) {
  using K = proto::TransferState::Kind;
  switch (state.kind) {
    case K::Completed:
    case K::Failed:
    case K::Rejected:
    case K::Cancelled:
      return false;
    // A state not listed above counts as running, so a new ending state must be added to the cases
    // or its transfers stay in the list.
    default:
      return true;
  }
}

std::string tui_display_file_name(const std::string& file_name) {
  if (file_name == ".veltrino-clipboard") return "Text";
  if (file_name == ".slatebox") return "Paste";
  return file_name;
}

void tui_apply_event(TuiApp& app, const ClientEvent& event) {
  if (const auto* lost = std::get_if<ClientEvent::Disconnected>(&event.item)) {
    // The devices, transfers and other state stay as last known.
    app.disconnect_reason = cli::cli_render_client_error(lost->reason);
    return;
  }
  // std::get throws if the item holds another alternative, so a new kind of item needs its own
  // branch before this line.
  apply_ipc_event(app, std::get<ClientEvent::Event>(event.item).event);
}

void tui_merge_snapshot(TuiApp& app, const proto::StateSnapshot& snapshot) {
  app.device_id = proto::uuid_to_string(snapshot.device_id);
  app.display_name = snapshot.display_name;
  app.network_ssid = snapshot.network_ssid;
  app.connectivity = snapshot.connectivity;
  app.visibility = snapshot.visibility;
  app.account_email = snapshot.auth.email;
  app.signed_in = snapshot.auth.signed_in;
  if (!app.signed_in) app.linked_devices.clear();
  app.devices = snapshot.devices;
  tui_devices_keep_selection(app);

  // Closes the word prompts whose peer the service no longer lists as pending; other pop-ups are
  // left alone.
  std::erase_if(app.modals, [&](const Modal& m) {
    const auto* words = std::get_if<modal::SasWords>(&m);
    if (words == nullptr) return false;
    return std::none_of(snapshot.pending_sas.begin(), snapshot.pending_sas.end(),
                        [&](const proto::IpcPendingSas& p) { return p.peer_device_id == words->peer_device_id; });
  });
  for (const auto& pending : snapshot.pending_sas) {
    // A snapshot may still list a peer the user has just answered. Without this check the same
    // words would pop up again.
    if (app.sas_answered.contains(pending.peer_device_id)) continue;
    const bool shown = std::any_of(app.modals.begin(), app.modals.end(), [&](const Modal& m) {
      const auto* words = std::get_if<modal::SasWords>(&m);
      return words != nullptr && words->peer_device_id == pending.peer_device_id;
    });
    // New words go ahead of waiting pop-ups. With A and B both pending and new, A is pushed first
    // and B in front of it, so B is shown first.
    if (!shown) app.modals.push_front(modal::SasWords{pending.words, pending.peer_device_id});
  }

  const auto module = std::find_if(snapshot.modules.begin(), snapshot.modules.end(),
                                   [](const proto::ModuleSnapshot& m) { return m.module == proto::kShareModuleName; });
  if (module != snapshot.modules.end()) {
    auto share = proto::record_from_whole_text<proto::ShareSnapshot>(proto::json_value_to_string(module->payload));
    // If the payload does not parse, the transfers held so far are kept.
    if (share) {
      // The new map is built beside the old one because names are still read from app.transfers in
      // the loop. Transfers the snapshot omits vanish with the swap.
      std::map<proto::Uuid, ActiveTransfer> next;
      for (const auto& progress : share->active_transfers) {
        // A service may still list a transfer that ended; it is no longer in progress.
        if (!tui_state_running(progress.state)) continue;
        auto found = app.transfers.find(progress.transfer_id);
        std::string name = found != app.transfers.end() ? found->second.name : tr(app, "transfer.transferring");
        next[progress.transfer_id] = ActiveTransfer{std::move(name), progress};
      }
      app.transfers = std::move(next);
      tui_list_keep_selection(app);
    }
  }
  app.health = snapshot.health;
}

}  // namespace orb::tui
