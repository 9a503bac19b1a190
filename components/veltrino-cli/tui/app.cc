/*
 * Fills TuiApp from the service's replies and carries out the user's actions. tui_app_new must
 * come first, because the rest uses the client and clock it stores. Fetches replace a part of the
 * state and then repair the selection: devices and contacts follow a remembered id, history and
 * linked devices keep their row number. Requests run one after another, so a later fetch can rely
 * on what an earlier one stored. A successful tui_poll_snapshot stamps the time from which
 * tui_data_stale measures age.
 */
#include "app.h"

#include <algorithm>

#include "events.h"
#include "orb/cli/output.h"
#include "orb/i18n/i18n.h"
#include "orb/proto/health_policy.h"
#include "orb/proto/unicode_whitespace.h"

namespace orb::tui {
namespace {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using i18n::MessageArg;

// Empty both for a failed request and for a reply of another kind, such as an error, so callers
// cannot tell these apart and simply keep their old data.
template <class Expected>
std::optional<Expected> expect_reply(TuiApp& app, proto::IpcRequest r) {
  Reply reply = tui_client_request(app.client, std::move(r));
  if (!reply) return std::nullopt;
  if (auto* wanted = std::get_if<Expected>(&*reply)) return std::move(*wanted);
  return std::nullopt;
}

// Clamped in place: the same row where it still exists, else the last; row 0 when
// nothing was selected.
void clamp_view(ListView& view, std::size_t rows) {
  if (rows == 0) {
    view = ListView{};
    return;
  }
  // With row 4 selected and 3 rows left the result is row 2. The return above keeps rows - 1 from
  // wrapping.
  view.selected = view.selected ? std::min(*view.selected, rows - 1) : 0;
}

// Follows the entry, not the row: if the remembered id moves from row 2 to row 0, row 0 becomes
// selected. If the id is gone, the first row is selected and its id remembered instead.
template <class Rows, class IdOf>
void keep_selection(ListView& view, std::optional<proto::Uuid>& remembered, const Rows& rows,
                    IdOf id_of) {
  // Forgets the id and the scroll position too, so a list that fills again starts at the top.
  if (rows.empty()) {
    view = ListView{};
    remembered.reset();
    return;
  }
  std::size_t index = 0;
  std::size_t at = 0;
  for (const auto& row : rows) {
    if (remembered && id_of(row) == *remembered) {
      index = at;
      break;
    }
    ++at;
  }
  view.selected = index;
  // Transfers are kept in a map, whose iterators cannot jump, so the row is reached by advancing.
  auto it = rows.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  remembered = id_of(*it);
}

}  // namespace

TuiApp tui_app_new(RequestHandle client, std::shared_ptr<const TuiClock> clock) {
  TuiApp app;
  app.client = std::move(client);
  app.clock = std::move(clock);
  // Read through app.clock, since the parameter was moved from just above.
  app.started_at = app.clock->now();
  app.stale_after_ms = proto::health_policy().ttl_ms;
  return app;
}

void tui_set_toast(TuiApp& app, ToastLevel level, std::string text) {
  app.toast = Toast{std::move(text), app.clock->now(), level};
}

void tui_expire_toast(TuiApp& app) {
  // A toast aged exactly kToastLifetime is still shown.
  if (app.toast && app.clock->now() - app.toast->shown_at > kToastLifetime) app.toast.reset();
}

void tui_history_push(std::vector<std::string>& history, std::string_view text) {
  // The text is copied before the list changes, so it may point into an entry of this same
  // history.
  const std::string trimmed(proto::trim_unicode_whitespace(text));
  if (trimmed.empty()) return;
  // Using an old entry again moves it to the end instead of adding a second one.
  std::erase(history, trimmed);
  history.push_back(trimmed);
  if (history.size() > kHistoryLimit)
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryLimit));
}

std::uint64_t tui_elapsed_ms(const TuiApp& app) {
  const auto elapsed = app.clock->now() - app.started_at;
  // A clock reading before the start would otherwise become a huge unsigned number.
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool tui_data_stale(const TuiApp& app) {
  // Until the first successful poll everything counts as stale, even after tui_fetch_snapshot,
  // which sets no poll time.
  if (!app.last_poll_ok_ms) return true;
  const std::uint64_t now = tui_elapsed_ms(app);
  const std::uint64_t age = now > *app.last_poll_ok_ms ? now - *app.last_poll_ok_ms : 0;
  // With a limit of 8000 and a poll at 1000, the data is still fresh at 9000 and stale at 9001.
  return age > app.stale_after_ms;
}

void tui_devices_keep_selection(TuiApp& app) {
  keep_selection(app.devices_view, app.selected_device_id, app.devices,
                 [](const proto::IpcDevice& d) { return d.id; });
}

void tui_contacts_keep_selection(TuiApp& app) {
  keep_selection(app.contacts_view, app.selected_contact_id, app.contacts,
                 [](const proto::Contact& c) { return c.user_id; });
}

void tui_list_keep_selection(TuiApp& app) {
  keep_selection(app.transfers_view, app.selected_transfer_id, app.transfers,
                 [](const auto& entry) { return entry.first; });
}

void tui_fetch_snapshot(TuiApp& app) {
  auto snapshot = expect_reply<response::Snapshot>(app, request::GetSnapshot{});
  if (!snapshot) return;
  app.device_id = proto::uuid_to_string(snapshot->snapshot.device_id);
  app.display_name = snapshot->snapshot.display_name;
  app.network_ssid = snapshot->snapshot.network_ssid;
  app.connectivity = snapshot->snapshot.connectivity;
}

void tui_fetch_devices(TuiApp& app) {
  auto devices = expect_reply<response::Devices>(app, request::Devices{});
  if (!devices) return;
  app.devices = std::move(devices->devices);
  tui_devices_keep_selection(app);
}

void tui_fetch_account(TuiApp& app) {
  auto status = expect_reply<response::AuthStatusResult>(app, request::AuthStatus{});
  if (!status) return;
  app.account_email = status->email;
  app.signed_in = status->signed_in;
  // Linked devices belong to the account, so they must not outlive the sign-in.
  if (!app.signed_in) app.linked_devices.clear();
}

void tui_fetch_contacts(TuiApp& app) {
  auto list = expect_reply<response::ContactList>(app, request::ContactsList{});
  if (!list) return;
  app.contacts = std::move(list->contacts);
  tui_contacts_keep_selection(app);
}

void tui_fetch_share_state(TuiApp& app) {
  // Share replies travel inside a module envelope, so the request can fail, the envelope may not
  // unpack, or the content may be of another kind; each case leaves the old history.
  Reply reply = tui_client_request(app.client, share_request_to_module_request(proto::share_request::TransferHistory{}));
  if (!reply) return;
  auto share = share_response_from_module_response(*reply);
  if (!share) return;
  auto* result = std::get_if<proto::share_response::TransferHistoryResult>(&*share);
  if (result == nullptr) return;
  app.history = std::move(result->transfers);
  clamp_view(app.history_view, app.history.size());
}

void tui_fetch_settings(TuiApp& app) {
  // The two settings are independent: one failing does not stop the other. A null value becomes an
  // empty directory, which the settings page shows as the default, or the visibility "everyone".
  if (auto value = expect_reply<response::SettingValue>(app, request::GetSetting{"save_dir"}))
    app.save_dir = value->value.value_or("");
  if (auto value = expect_reply<response::SettingValue>(app, request::GetSetting{"visibility"}))
    app.visibility = value->value.value_or("everyone");
}

void tui_fetch_linked_devices(TuiApp& app) {
  auto list = expect_reply<response::DeviceList>(app, request::MyDevices{});
  if (!list) return;
  app.linked_devices = std::move(list->devices);
  clamp_view(app.linked_devices_view, app.linked_devices.size());
}

void tui_initial_fetch(TuiApp& app) {
  tui_fetch_snapshot(app);
  tui_fetch_devices(app);
  tui_fetch_account(app);
  tui_fetch_contacts(app);
  tui_fetch_share_state(app);
  tui_fetch_settings(app);
  // Needs the account fetched above, which sets signed_in.
  if (app.signed_in) tui_fetch_linked_devices(app);
}

void tui_poll_snapshot(TuiApp& app) {
  // Taken before the request, so a slow reply does not make the data look newer than it may be.
  const std::uint64_t poll_time = tui_elapsed_ms(app);
  auto snapshot = expect_reply<response::Snapshot>(app, request::GetSnapshot{});
  if (!snapshot) return;
  tui_merge_snapshot(app, snapshot->snapshot);
  app.last_poll_ok_ms = poll_time;
}

void tui_start_transfer(TuiApp& app, const proto::Uuid& device_id, const std::filesystem::path& file) {
  Reply reply = tui_client_request(
      app.client, share_request_to_module_request(proto::share_request::Send{file, device_id}));
  // Failures are told apart from the outside in: no reply, an error from the service, then a reply
  // that is not a started transfer.
  if (!reply) return tui_set_toast(app, ToastLevel::Error, cli::cli_render_client_error(reply.error()));
  if (auto* error = std::get_if<response::Error>(&*reply))
    return tui_set_toast(app, ToastLevel::Error, error->message);
  auto share = share_response_from_module_response(*reply);
  if (share && std::holds_alternative<proto::share_response::TransferStarted>(*share)) {
    tui_set_toast(app, ToastLevel::Success, i18n::i18n_text(app.language, "tui.toast.transferStarted"));
    // Switches to the list of active transfers, where the new one belongs.
    app.tab = Tab::Transfers;
    app.show_history = false;
    return;
  }
  tui_set_toast(app, ToastLevel::Error, i18n::i18n_text(app.language, "tui.toast.unexpectedResponse"));
}

void tui_add_contact(TuiApp& app, const proto::Uuid& user_id, const std::optional<std::string>& name) {
  Reply reply = tui_client_request(app.client, request::ContactsAdd{user_id});
  if (reply && std::holds_alternative<response::Ok>(*reply)) {
    const std::string who = name ? *name : i18n::i18n_text(app.language, "tui.toast.contactFallback");
    tui_set_toast(app, ToastLevel::Success,
                  i18n::i18n_translate(app.language, "tui.toast.added", {MessageArg::text("who", who)}));
    tui_fetch_contacts(app);
    return;
  }
  if (reply) {
    if (auto* error = std::get_if<response::Error>(&*reply))
      return tui_set_toast(app, ToastLevel::Error, error->message);
  }
  // Reached by a failed request and by a reply that is neither Ok nor Error.
  tui_set_toast(app, ToastLevel::Error, i18n::i18n_text(app.language, "tui.toast.addFailed"));
}

// Changes nothing in app but the toast; the stored value shows up there through a later settings
// fetch.
void tui_save_setting(TuiApp& app, const std::string& key, const std::string& value) {
  Reply reply = tui_client_request(app.client, request::SetSetting{key, value});
  if (reply && std::holds_alternative<response::Ok>(*reply))
    return tui_set_toast(app, ToastLevel::Success, i18n::i18n_text(app.language, "tui.toast.saved"));
  if (reply) {
    if (auto* error = std::get_if<response::Error>(&*reply))
      return tui_set_toast(app, ToastLevel::Error, error->message);
  }
  tui_set_toast(app, ToastLevel::Error, i18n::i18n_text(app.language, "tui.toast.saveFailed"));
}

}  // namespace orb::tui
