// TuiApp, the terminal UI's one state record: what the service last told it, what the
// user looks at (tab, selections, pop-ups, toast), the connection's health and the
// handle requests go through. Only the run loop's thread touches it. The refreshes here
// send one or two requests each and change the state only on a reply of the kind they
// expect; every failure is absorbed silently. The three actions report their outcome
// in the toast.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modal.h"
#include "orb/client/clock.h"
#include "orb/client/threaded_client.h"
#include "orb/i18n/language.h"
#include "orb/proto/ipc_records.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/transfer_records.h"
#include "share_envelope.h"

namespace orb::tui {

// The UI runs on the shared threaded client: its request handle and replies, the events
// it queues, its failures and the clock its deadline reads.
using client::ClientChannels;
using client::ClientError;
using client::ClientEvent;
using client::Reply;
using client::RequestHandle;
using client::tui_client_request;
using client::TuiClock;
using i18n::Language;
// The share module is reached through the command line's envelopes.
using cli::share_event_from_module_event;
using cli::share_request_to_module_request;
using cli::share_response_from_module_response;

struct ListView {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
  bool operator==(const ListView&) const = default;
};

enum class Tab : std::uint8_t { Devices = 0, Transfers = 1, Contacts = 2, Account = 3, Settings = 4 };

enum class ToastLevel : std::uint8_t { Info = 0, Success = 1, Error = 2 };

struct Toast {
  std::string text;
  TuiClock::time_point shown_at;
  ToastLevel level = ToastLevel::Info;
};

struct ActiveTransfer {
  std::string name;
  proto::TransferProgress progress;
};

inline constexpr std::size_t kHistoryLimit = 50;
inline constexpr std::chrono::seconds kToastLifetime{4};

struct TuiApp {
  Tab tab = Tab::Devices;
  ListView devices_view, contacts_view, transfers_view, history_view, linked_devices_view;
  ListView settings_view{0, 0};
  std::vector<proto::IpcDevice> devices;
  std::vector<proto::ServerDevice> linked_devices;
  std::vector<proto::Contact> contacts;
  std::vector<proto::TransferHistoryEntry> history;
  std::map<proto::Uuid, ActiveTransfer> transfers;
  std::optional<proto::Uuid> selected_device_id, selected_contact_id, selected_transfer_id;
  bool show_history = false;
  std::string device_id;
  std::string display_name = "\u2026";
  std::string connectivity;
  std::optional<std::string> network_ssid;
  std::string visibility = "everyone";
  std::string save_dir;
  std::optional<std::string> account_email;
  bool signed_in = false;
  std::optional<proto::HealthReport> health;
  std::optional<std::uint64_t> last_poll_ok_ms;
  std::uint64_t stale_after_ms = 8000;
  TuiClock::time_point started_at;
  std::optional<std::string> disconnect_reason;
  std::deque<Modal> modals;
  std::vector<std::string> path_history, save_dir_history;
  std::optional<Toast> toast;
  std::set<proto::Uuid> sas_answered;
  Language language = Language::English;
  bool quit_requested = false;
  bool share_refresh_pending = false;
  bool snapshot_refresh_pending = false;
  RequestHandle client;
  std::shared_ptr<const TuiClock> clock;
};

TuiApp tui_app_new(RequestHandle client, std::shared_ptr<const TuiClock> clock);

void tui_set_toast(TuiApp& app, ToastLevel level, std::string text);
void tui_expire_toast(TuiApp& app);
// Trimmed, no duplicates, newest last, at most 50.
void tui_history_push(std::vector<std::string>& history, std::string_view text);
std::uint64_t tui_elapsed_ms(const TuiApp& app);
bool tui_data_stale(const TuiApp& app);

void tui_devices_keep_selection(TuiApp& app);
void tui_contacts_keep_selection(TuiApp& app);
void tui_list_keep_selection(TuiApp& app);

void tui_fetch_snapshot(TuiApp& app);
void tui_fetch_devices(TuiApp& app);
void tui_fetch_account(TuiApp& app);
void tui_fetch_contacts(TuiApp& app);
void tui_fetch_share_state(TuiApp& app);
void tui_fetch_settings(TuiApp& app);
void tui_fetch_linked_devices(TuiApp& app);
void tui_initial_fetch(TuiApp& app);
void tui_poll_snapshot(TuiApp& app);

void tui_start_transfer(TuiApp& app, const proto::Uuid& device_id, const std::filesystem::path& file);
void tui_add_contact(TuiApp& app, const proto::Uuid& user_id, const std::optional<std::string>& name);
void tui_save_setting(TuiApp& app, const std::string& key, const std::string& value);

}  // namespace orb::tui
