/*
 * Turns key presses and pasted text into state changes and service requests. tui_handle_key acts
 * on the current tab and does not look at app.modals, so its caller must send keys to
 * tui_handle_modal_key while a pop-up is open. That function works on the front pop-up, and once
 * it is answered removes it before submit_input, confirm, answer_words or answer_offer sends the
 * request and shows the outcome as a toast. The account form differs: submit_form keeps it open
 * until the service accepts it. Selections are held both as row numbers and as item ids, so moving
 * a row must end in tui_selected_item_id.
 */
#include "keys.h"

#include <sys/stat.h>

#include <algorithm>

#include "orb/cli/console.h"
#include "orb/cli/output.h"
#include "orb/i18n/i18n.h"
#include "orb/proto/unicode_whitespace.h"
#include "orb/term/width.h"

namespace orb::tui {
namespace {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using i18n::MessageArg;
using term::KeyCode;

std::string tr(const TuiApp& app, std::string_view key) { return i18n::i18n_text(app.language, key); }
std::string tr(const TuiApp& app, std::string_view key, std::initializer_list<MessageArg> args) {
  return i18n::i18n_translate(app.language, key, args);
}

// The match is exact, so case counts: on the Devices tab p creates a PIN and P joins with one.
// Modifiers are not looked at; a caller that cares must test them itself.
bool is_char(const term::KeyEvent& key, char32_t c) {
  return key.code == KeyCode::Char && key.character == c;
}

// Must pick the same list as current_view for each tab, or move_selection would clamp one list's
// row to another list's length.
std::size_t row_count(const TuiApp& app) {
  switch (app.tab) {
    case Tab::Devices: return app.devices.size();
    case Tab::Transfers: return app.show_history ? app.history.size() : app.transfers.size();
    case Tab::Contacts: return app.contacts.size();
    case Tab::Account: return app.linked_devices.size();
    // The fixed rows are device name, save directory and visibility, in the order tui_handle_key
    // tests them.
    case Tab::Settings: return 3;
  }
  return 0;
}

ListView& current_view(TuiApp& app) {
  switch (app.tab) {
    case Tab::Devices: return app.devices_view;
    case Tab::Transfers: return app.show_history ? app.history_view : app.transfers_view;
    case Tab::Contacts: return app.contacts_view;
    case Tab::Account: return app.linked_devices_view;
    case Tab::Settings: return app.settings_view;
  }
  return app.devices_view;
}

// A stored row can outlive its list: row 4 of a list now 3 long gives false. Call this before
// indexing with the selected row.
bool row_selected(const ListView& view, std::size_t rows) { return view.selected && *view.selected < rows; }

// The error reply's message, or none.
const response::Error* error_of(const Reply& reply) {
  // Null means either no reply at all or a reply of another type. Callers that must tell these
  // apart also test the reply itself.
  return reply ? std::get_if<response::Error>(&*reply) : nullptr;
}
template <class T>
bool is(const Reply& reply) {
  // A failed request gives false, so callers need not check the reply first.
  return reply && std::holds_alternative<T>(*reply);
}

modal::Input input_modal(InputPurpose purpose, std::string title, std::string prompt) {
  modal::Input input;
  input.purpose = purpose;
  input.title = std::move(title);
  input.prompt = std::move(prompt);
  return input;
}

void refresh_tab(TuiApp& app) {
  switch (app.tab) {
    case Tab::Devices: tui_fetch_devices(app); break;
    case Tab::Transfers: tui_fetch_share_state(app); break;
    case Tab::Contacts: tui_fetch_contacts(app); break;
    case Tab::Account:
      tui_fetch_account(app);
      tui_fetch_linked_devices(app);
      break;
    case Tab::Settings:
      tui_fetch_snapshot(app);
      tui_fetch_settings(app);
      break;
  }
  tui_set_toast(app, ToastLevel::Info, tr(app, "tui.toast.refreshed"));
}

// On success the PIN is shown in an Info pop-up. An error reply shows its own message, and any
// other outcome shows the general pairing failure.
void create_pin(TuiApp& app) {
  const Reply reply = tui_client_request(app.client, request::PinCreate{});
  if (reply) {
    if (const auto* created = std::get_if<response::PinCreated>(&*reply)) {
      app.modals.push_back(modal::Info{tr(app, "tui.modal.pairingPinTitle"),
                                       {tr(app, "tui.pin.line1"), tr(app, "tui.pin.line2"), "",
                                        std::string(12, ' ') + created->pin}});
      return;
    }
  }
  // Returning the void call shows the toast and leaves in one statement, a form used throughout
  // these handlers.
  if (const auto* error = error_of(reply)) return tui_set_toast(app, ToastLevel::Error, error->message);
  tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.pairingFailed"));
}

void toggle_trust(TuiApp& app, const proto::Contact& contact) {
  // The request carries the wanted value, not a "toggle", and it is worked out from the contact
  // list as last fetched.
  const bool next = !contact.auto_trust;
  const Reply reply = tui_client_request(app.client, request::ContactsSetTrust{contact.user_id, next});
  if (is<response::Ok>(reply)) {
    tui_set_toast(app, ToastLevel::Success, tr(app, next ? "tui.toast.autoTrustOn" : "tui.toast.autoTrustOff"));
    // The flag is not edited locally; the list is read again instead. The contact argument refers
    // into app.contacts, so it must not be used after this call.
    tui_fetch_contacts(app);
  } else if (const auto* error = error_of(reply)) {
    tui_set_toast(app, ToastLevel::Error, error->message);
  }
}

void cycle_visibility(TuiApp& app) {
  // Steps from everyone to contacts_only to none and back to everyone. Any unknown value also
  // leads to everyone.
  const std::string next = app.visibility == "everyone" ? "contacts_only"
                           : app.visibility == "contacts_only" ? "none"
                                                               : "everyone";
  const Reply reply = tui_client_request(app.client, request::SetVisibility{next});
  if (is<response::Ok>(reply)) {
    // Set only after Ok, so a refused change leaves the shown mode, and the next step of the
    // cycle, as they were.
    app.visibility = next;
    return tui_set_toast(app, ToastLevel::Success, tr(app, "tui.toast.visibility", {MessageArg::text("mode", next)}));
  }
  if (const auto* error = error_of(reply)) return tui_set_toast(app, ToastLevel::Error, error->message);
  tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.visibilityFailed"));
}

void move_selection(TuiApp& app, const term::KeyEvent& key) {
  ListView& view = current_view(app);
  const std::size_t n = row_count(app);
  const bool up = key.code == KeyCode::Up || is_char(key, 'k');
  const bool down = key.code == KeyCode::Down || is_char(key, 'j');
  if (up || down) {
    if (n == 0) {
      // An empty list has no valid row, so the whole view is reset, not just the selection.
      view = ListView{};
    } else {
      const std::size_t current = view.selected.value_or(0);
      // Clamping repairs a stale row as well: with row 9 stored and 4 rows left, Up gives min(8,
      // 3) = 3. With nothing selected the start is row 0, so Down lands on row 1 if there is one.
      view.selected = up ? (current == 0 ? 0 : std::min(current - 1, n - 1)) : std::min(current + 1, n - 1);
    }
  } else if (n > 0) {
    // Only End and G are left for the last row. The test for n > 0 keeps n - 1 from wrapping round
    // on an empty list.
    view.selected = (key.code == KeyCode::Home || is_char(key, 'g')) ? 0 : n - 1;
  }
  // Records the id behind the new row, which cancelling a transfer relies on.
  tui_selected_item_id(app);
}

// The pop-up is already closed when this runs, so blank text simply ends the matter without a
// message, except for SaveDir.
void submit_input(TuiApp& app, modal::Input input) {
  const std::string text(proto::trim_unicode_whitespace(input.input.text));
  switch (input.purpose) {
    case InputPurpose::SendFile: {
      if (text.empty()) return;
      // Remembered before the path is checked, so a mistyped path can be recalled and corrected.
      tui_history_push(app.path_history, text);
      struct stat info {};
      // This only tests that the path exists; a directory passes too.
      if (::stat(text.c_str(), &info) != 0)
        return tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.fileNotFound", {MessageArg::text("path", text)}));
      return tui_start_transfer(app, input.target, text);
    }
    case InputPurpose::SendText: {
      if (text.empty()) return;
      // Text travels as a file: the helper returns a path, which then takes the same route as a
      // file the user chose.
      auto file = tui_clipboard_helper(text);
      if (!file) return tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.failed", {MessageArg::text("error", file.error())}));
      return tui_start_transfer(app, input.target, *file);
    }
    case InputPurpose::JoinPin: {
      if (text.empty()) return;
      const Reply reply = tui_client_request(app.client, request::PinJoin{text});
      // No toast yet, because this reply only says that pairing has begun. The outcome comes later
      // as a PinPairingResult event.
      if (is<response::PinPairing>(reply)) return;
      if (const auto* error = error_of(reply)) return tui_set_toast(app, ToastLevel::Error, error->message);
      return tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.pairingFailed"));
    }
    case InputPurpose::ContactEmail: {
      if (text.empty()) return;
      const Reply reply = tui_client_request(app.client, request::ContactsSearch{text});
      if (reply) {
        if (const auto* found = std::get_if<response::ContactSearchResult>(&*reply)) {
          // The user id is optional: a search that worked but matched nobody is reported as
          // information, not as an error.
          if (found->user_id) return tui_add_contact(app, *found->user_id, found->email);
          return tui_set_toast(app, ToastLevel::Info, tr(app, "tui.toast.noUserFound"));
        }
      }
      if (const auto* error = error_of(reply)) return tui_set_toast(app, ToastLevel::Error, error->message);
      return tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.searchFailed"));
    }
    case InputPurpose::DeviceName:
      if (text.empty()) return;
      tui_save_setting(app, "display_name", text);
      app.display_name = text;
      return;
    case InputPurpose::SaveDir:
      // Unlike the other purposes, empty text is not turned away here, so clearing the field saves
      // an empty value.
      tui_history_push(app.save_dir_history, text);
      tui_save_setting(app, "save_dir", text);
      app.save_dir = text;
      return;
  }
}

// The front pop-up must be a Form, since std::get throws otherwise, and it needs at least the two
// fields that tui_auth_form always adds.
void submit_form(TuiApp& app) {
  auto& form = std::get<modal::Form>(app.modals.front());
  const std::string email(proto::trim_unicode_whitespace(form.fields[0].input.text));
  // Not trimmed, unlike the email, because spaces can be part of a password.
  const std::string password = form.fields[1].input.text;
  if (email.empty() || password.empty()) return tui_set_form_error(app, tr(app, "tui.form.errRequired"));
  // The size is tested before fields[2] is read; a sign-in form has two fields and skips the whole
  // test.
  if (form.register_account && (form.fields.size() < 3 || form.fields[2].input.text != password))
    return tui_set_form_error(app, tr(app, "tui.form.errMismatch"));
  const Reply reply = form.register_account
                          ? tui_client_request(app.client, request::AuthRegister{email, password})
                          : tui_client_request(app.client, request::AuthLogin{email, password});
  if (reply) {
    if (const auto* result = std::get_if<response::AuthResult>(&*reply)) {
      // After this pop the form reference above is dangling, so nothing below may use it.
      if (!app.modals.empty() && std::holds_alternative<modal::Form>(app.modals.front())) app.modals.pop_front();
      tui_set_toast(app, ToastLevel::Success, tr(app, "tui.toast.signedIn", {MessageArg::text("email", result->email)}));
      tui_fetch_account(app);
      tui_fetch_contacts(app);
      tui_fetch_linked_devices(app);
      return;
    }
    // Failures are written into the open form, so the user can correct the entries without typing
    // them all again.
    if (const auto* error = error_of(reply)) return tui_set_form_error(app, error->message);
    return tui_set_form_error(app, tr(app, "tui.toast.unexpectedResponse"));
  }
  // Reached only when the request itself failed, since each path in the block above returns;
  // error() is valid only then.
  tui_set_form_error(app, cli::cli_render_client_error(reply.error()));
}

void confirm(TuiApp& app, const ConfirmAction& action) {
  using K = ConfirmAction::Kind;
  switch (action.kind) {
    case K::Quit:
      app.quit_requested = true;
      return;
    case K::SignOut: {
      const Reply reply = tui_client_request(app.client, request::AuthLogout{});
      // Local account state is cleared only once the service has agreed, so a refused sign-out
      // leaves the screen as it was.
      if (is<response::Ok>(reply)) {
        app.account_email.reset();
        app.signed_in = false;
        app.linked_devices.clear();
        return tui_set_toast(app, ToastLevel::Success, tr(app, "tui.toast.signedOut"));
      }
      if (const auto* error = error_of(reply)) tui_set_toast(app, ToastLevel::Error, error->message);
      return;
    }
    case K::ClearHistory: {
      const Reply reply = tui_client_request(
          app.client, share_request_to_module_request(proto::share_request::ClearTransferHistory{}));
      if (is<response::Ok>(reply)) {
        app.history.clear();
        // The old selection and offset point at rows that no longer exist.
        app.history_view = ListView{};
        return tui_set_toast(app, ToastLevel::Success, tr(app, "tui.toast.historyCleared"));
      }
      if (const auto* error = error_of(reply)) tui_set_toast(app, ToastLevel::Error, error->message);
      return;
    }
    case K::RemoveContact: {
      const Reply reply = tui_client_request(app.client, request::ContactsRemove{action.id});
      if (is<response::Ok>(reply)) {
        tui_set_toast(app, ToastLevel::Success, tr(app, "tui.toast.contactRemoved"));
        return tui_fetch_contacts(app);
      }
      if (const auto* error = error_of(reply)) tui_set_toast(app, ToastLevel::Error, error->message);
      return;
    }
    case K::CancelTransfer: {
      // Share requests are wrapped as module requests to go through the common client. The row is
      // not removed here: that happens when an ending event arrives or a share snapshot no longer
      // lists the transfer as running.
      const Reply reply = tui_client_request(
          app.client, share_request_to_module_request(proto::share_request::CancelTransfer{action.id}));
      if (is<response::Ok>(reply)) return tui_set_toast(app, ToastLevel::Info, tr(app, "tui.toast.transferCancelled"));
      if (const auto* error = error_of(reply)) tui_set_toast(app, ToastLevel::Error, error->message);
      return;
    }
    case K::AddContact:
      // The suggestion behind this action gave only a user id and a name, so there is no email to
      // pass, unlike after a search.
      return tui_add_contact(app, action.id, std::nullopt);
  }
}

void answer_words(TuiApp& app, const modal::SasWords& words, bool matches) {
  // Noted before the request goes out, so that a snapshot still listing this peer cannot bring the
  // words back.
  app.sas_answered.insert(words.peer_device_id);
  const Reply reply = tui_client_request(app.client, request::PinConfirmSas{words.peer_device_id, matches});
  if (const auto* error = error_of(reply)) return tui_set_toast(app, ToastLevel::Error, error->message);
  if (!reply) return tui_set_toast(app, ToastLevel::Error, cli::cli_render_client_error(reply.error()));
  // Only a refusal gets a toast here; after a match, the PinPairingResult event reports how the
  // pairing ended.
  if (!matches) tui_set_toast(app, ToastLevel::Error, tr(app, "tui.toast.pairingRefused"));
}

void answer_offer(TuiApp& app, const modal::IncomingOffer& offer, bool accept) {
  if (accept) {
    const Reply reply = tui_client_request(
        app.client, share_request_to_module_request(proto::share_request::Accept{offer.transfer_id, std::nullopt}));
    if (const auto* error = error_of(reply)) return tui_set_toast(app, ToastLevel::Error, error->message);
    if (!reply) return tui_set_toast(app, ToastLevel::Error, cli::cli_render_client_error(reply.error()));
    return tui_set_toast(app, ToastLevel::Info, tr(app, "tui.toast.accepted"));
  }
  (void)tui_client_request(app.client,
                           share_request_to_module_request(proto::share_request::Reject{offer.transfer_id}));
  // The reply to Reject is discarded, so this toast confirms the user's choice and not the
  // service's answer.
  tui_set_toast(app, ToastLevel::Info, tr(app, "tui.toast.rejected"));
}

}  // namespace

tl::expected<std::filesystem::path, std::string> tui_clipboard_helper(std::string_view bytes) {
  std::error_code error;
  // This overload reports through the error code instead of throwing, so a missing temporary
  // directory reaches the user as a toast.
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return tl::unexpected(error.message());
  return cli::cli_clipboard_file(base, bytes);
}

void tui_set_form_error(TuiApp& app, std::string text) {
  if (app.modals.empty()) return;
  // If the form is gone or another kind of pop-up is in front, the text is dropped.
  if (auto* form = std::get_if<modal::Form>(&app.modals.front())) form->error = std::move(text);
}

void tui_quit_modal(TuiApp& app) {
  // Ended transfers are taken out of this map as their events arrive, so when it is empty there is
  // nothing to interrupt and no question is asked.
  if (app.transfers.empty()) {
    app.quit_requested = true;
    return;
  }
  app.modals.push_back(modal::Confirm{
      tr(app, "tui.modal.quitTitle"),
      tr(app, "tui.modal.quitMsg", {MessageArg::number("count", static_cast<std::int64_t>(app.transfers.size()))}),
      ConfirmAction{ConfirmAction::Kind::Quit, {}}});
}

// The field order is fixed by submit_form, which reads email, password and repeated password as
// fields 0, 1 and 2.
void tui_auth_form(TuiApp& app, bool register_account) {
  modal::Form form;
  form.title = tr(app, register_account ? "tui.form.createAccountTitle" : "tui.form.signInTitle");
  form.fields.push_back(FormField{tr(app, "tui.form.email"), {}});
  FormField password{tr(app, "tui.form.password"), {}};
  password.input.masked = true;
  form.fields.push_back(password);
  if (register_account) {
    FormField confirm_field{tr(app, "tui.form.confirmPassword"), {}};
    confirm_field.input.masked = true;
    form.fields.push_back(confirm_field);
  }
  form.register_account = register_account;
  app.modals.push_back(std::move(form));
}

// Returns nothing: it stores the id of the selected row, or clears it when no valid row is
// selected. Row numbers shift as lists change, while an id keeps naming the same item.
void tui_selected_item_id(TuiApp& app) {
  switch (app.tab) {
    case Tab::Devices:
      app.selected_device_id = row_selected(app.devices_view, app.devices.size())
                                   ? std::optional(app.devices[*app.devices_view.selected].id)
                                   : std::nullopt;
      return;
    case Tab::Transfers:
      // The history has its own view, so moving in it must not disturb the running transfer chosen
      // earlier.
      if (app.show_history) return;
      if (row_selected(app.transfers_view, app.transfers.size())) {
        // A map has no index, so the row is reached by stepping from the start. Row 2 is the third
        // transfer in id order.
        auto it = app.transfers.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(*app.transfers_view.selected));
        app.selected_transfer_id = it->first;
      } else {
        app.selected_transfer_id.reset();
      }
      return;
    case Tab::Contacts:
      app.selected_contact_id = row_selected(app.contacts_view, app.contacts.size())
                                    ? std::optional(app.contacts[*app.contacts_view.selected].user_id)
                                    : std::nullopt;
      return;
    default:
      return;
  }
}

void tui_handle_key(TuiApp& app, const term::KeyEvent& key) {
  // Terminals can also report repeats and releases; acting on a release would run a command a
  // second time.
  if (key.kind != term::KeyKind::Press) return;
  // Global keys first.
  if (key.code == KeyCode::Up || key.code == KeyCode::Down || key.code == KeyCode::Home ||
      key.code == KeyCode::End || is_char(key, 'k') || is_char(key, 'j') || is_char(key, 'g') ||
      is_char(key, 'G')) {
    return move_selection(app, key);
  }
  if (key.code == KeyCode::Tab) {
    // Wraps after the last tab: 4 + 1 = 5, and 5 % 5 = 0. The 5 here, the 4 below and the digit
    // range all depend on Tab having the values 0 to 4.
    app.tab = static_cast<Tab>((static_cast<int>(app.tab) + 1) % 5);
    return;
  }
  if (key.code == KeyCode::BackTab) {
    // Adding 4 steps back by one without going negative: from 0 it gives 4, from 3 it gives 7 % 5
    // = 2.
    app.tab = static_cast<Tab>((static_cast<int>(app.tab) + 4) % 5);
    return;
  }
  if (key.code == KeyCode::Char && key.character >= '1' && key.character <= '5') {
    app.tab = static_cast<Tab>(key.character - '1');
    return;
  }
  if (is_char(key, '?')) {
    app.modals.push_back(modal::Help{});
    return;
  }
  // Plain c passes through to the Transfers tab, where it cancels; with Control it quits, so this
  // test must come before the tab's own keys.
  if (is_char(key, 'q') || (is_char(key, 'c') && key.has(term::modifier::kControl))) return tui_quit_modal(app);
  if (is_char(key, 'r')) return refresh_tab(app);

  switch (app.tab) {
    case Tab::Devices: {
      if (is_char(key, 'p')) return create_pin(app);
      if (is_char(key, 'P')) {
        app.modals.push_back(input_modal(InputPurpose::JoinPin, tr(app, "tui.modal.joinPinTitle"), tr(app, "tui.modal.pinPrompt")));
        return;
      }
      const bool send = key.code == KeyCode::Enter || is_char(key, 's');
      const bool text = is_char(key, 't');
      // Unrelated keys leave before the selection check, or each of them would raise the "no
      // device selected" toast.
      if (!send && !text) return;
      if (!row_selected(app.devices_view, app.devices.size()))
        return tui_set_toast(app, ToastLevel::Info, tr(app, "tui.toast.noDeviceSelected"));
      const auto& device = app.devices[*app.devices_view.selected];
      const auto name = MessageArg::text("name", device.display_name);
      modal::Input input = send ? input_modal(InputPurpose::SendFile, tr(app, "tui.modal.sendFileTitle", {name}),
                                              tr(app, "tui.modal.filePathPrompt"))
                                : input_modal(InputPurpose::SendText, tr(app, "tui.modal.sendTextTitle", {name}),
                                              tr(app, "tui.modal.messagePrompt"));
      // The id is fixed when the pop-up opens, so devices coming and going while the user types
      // cannot change the recipient.
      input.target = device.id;
      if (send) {
        input.input.history = app.path_history;
        input.input.path_suggestions = true;
      }
      app.modals.push_back(std::move(input));
      return;
    }
    case Tab::Transfers:
      if (key.code == KeyCode::Right || is_char(key, 'l')) app.show_history = true;
      if (key.code == KeyCode::Left || is_char(key, 'h')) app.show_history = false;
      // Uses the stored id and not the row, and copies it into the action, so the confirmed
      // transfer is the one chosen even if rows move meanwhile.
      if (is_char(key, 'c') && !app.show_history && app.selected_transfer_id)
        app.modals.push_back(modal::Confirm{tr(app, "tui.modal.cancelTransferTitle"), tr(app, "tui.modal.cancelTransferMsg"),
                                            ConfirmAction{ConfirmAction::Kind::CancelTransfer, *app.selected_transfer_id}});
      if (is_char(key, 'x') && app.show_history)
        app.modals.push_back(modal::Confirm{tr(app, "tui.modal.clearHistoryTitle"), tr(app, "tui.modal.clearHistoryMsg"),
                                            ConfirmAction{ConfirmAction::Kind::ClearHistory, {}}});
      return;
    case Tab::Contacts: {
      const bool selected = row_selected(app.contacts_view, app.contacts.size());
      if ((key.code == KeyCode::Enter || is_char(key, ' ')) && selected)
        return toggle_trust(app, app.contacts[*app.contacts_view.selected]);
      // Needs no selected row, so it also works on an empty contact list.
      if (is_char(key, 'a')) {
        app.modals.push_back(input_modal(InputPurpose::ContactEmail, tr(app, "tui.modal.addContactInputTitle"),
                                         tr(app, "tui.modal.emailPrompt")));
        return;
      }
      if (is_char(key, 'd') && selected) {
        const auto& contact = app.contacts[*app.contacts_view.selected];
        app.modals.push_back(modal::Confirm{
            tr(app, "tui.modal.removeContactTitle"),
            tr(app, "tui.modal.removeContactMsg", {MessageArg::text("email", contact.email)}),
            ConfirmAction{ConfirmAction::Kind::RemoveContact, contact.user_id}});
      }
      return;
    }
    case Tab::Account:
      if (is_char(key, 'o') && app.signed_in)
        app.modals.push_back(modal::Confirm{tr(app, "tui.modal.signOutTitle"), tr(app, "tui.modal.signOutMsg"),
                                            ConfirmAction{ConfirmAction::Kind::SignOut, {}}});
      if (is_char(key, 'l') && !app.signed_in) tui_auth_form(app, false);
      if (is_char(key, 'n') && !app.signed_in) tui_auth_form(app, true);
      return;
    case Tab::Settings: {
      if (key.code != KeyCode::Enter) return;
      // With nothing selected yet, Enter edits the first row, the device name.
      const std::size_t row = app.settings_view.selected.value_or(0);
      if (row == 0) {
        modal::Input input = input_modal(InputPurpose::DeviceName, tr(app, "tui.modal.deviceNameTitle"), tr(app, "tui.modal.namePrompt"));
        input.input.text = app.display_name;
        tui_input_cursor_to_end(input.input);
        app.modals.push_back(std::move(input));
      } else if (row == 1) {
        modal::Input input = input_modal(InputPurpose::SaveDir, tr(app, "tui.modal.saveDirTitle"), tr(app, "tui.modal.pathPrompt"));
        // The text is set directly, so the cursor has to be moved behind it by hand.
        input.input.text = app.save_dir;
        tui_input_cursor_to_end(input.input);
        input.input.history = app.save_dir_history;
        input.input.path_suggestions = true;
        app.modals.push_back(std::move(input));
      } else {
        cycle_visibility(app);
      }
      return;
    }
  }
}

void tui_handle_modal_key(TuiApp& app, const term::KeyEvent& key) {
  if (key.kind != term::KeyKind::Press || app.modals.empty()) return;
  // This reference, and the pointers taken from it below, die with pop_front. Each branch that
  // still needs the content therefore moves or copies it out first.
  Modal& front = app.modals.front();
  const bool esc = key.code == KeyCode::Esc;
  const bool enter = key.code == KeyCode::Enter;
  if (auto* input = std::get_if<modal::Input>(&front)) {
    TextInput& field = input->input;
    if (enter || key.code == KeyCode::Tab) {
      // With suggestions open, both Enter and Tab accept one. Only when they are closed does Tab
      // ask for suggestions and Enter submit.
      if (field.suggestions) return tui_input_accept_suggestion(field);
      if (key.code == KeyCode::Tab) return tui_input_suggest(field);
      modal::Input submitted = std::move(*input);
      app.modals.pop_front();
      return submit_input(app, std::move(submitted));
    }
    if (key.code == KeyCode::Up) return field.suggestions ? tui_modal_select_previous(field) : tui_input_history_older(field);
    if (key.code == KeyCode::Down) return field.suggestions ? tui_modal_select_next(field) : tui_input_history_newer(field);
    if (esc) {
      // Esc undoes one layer at a time: first the suggestion list, then the pop-up with the typed
      // text.
      if (field.suggestions) return tui_input_close_suggestions(field);
      app.modals.pop_front();
      return;
    }
    return tui_input_handle_key(field, key);
  }
  if (auto* form = std::get_if<modal::Form>(&front)) {
    const std::size_t n = form->fields.size();
    if (enter) return submit_form(app);
    if (key.code == KeyCode::Up || key.code == KeyCode::BackTab) {
      // Written out because the index is unsigned and 0 - 1 would wrap to a huge number; from
      // field 0 the focus goes to the last one.
      form->focus = form->focus == 0 ? n - 1 : form->focus - 1;
      return;
    }
    if (key.code == KeyCode::Down || key.code == KeyCode::Tab) {
      form->focus = (form->focus + 1) % n;
      return;
    }
    if (esc) {
      app.modals.pop_front();
      return;
    }
    return tui_input_handle_key(form->fields[form->focus].input, key);
  }
  if (auto* confirm_modal = std::get_if<modal::Confirm>(&front)) {
    if (enter || is_char(key, 'y')) {
      const ConfirmAction action = confirm_modal->action;
      app.modals.pop_front();
      return confirm(app, action);
    }
    if (is_char(key, 'n') || esc) app.modals.pop_front();
    return;
  }
  if (auto* words = std::get_if<modal::SasWords>(&front)) {
    // Enter is ignored here, unlike in a Confirm, so a match takes a deliberate y. Esc counts as
    // no match and sends the refusal.
    if (is_char(key, 'y') || is_char(key, 'n') || esc) {
      const modal::SasWords answered = *words;
      app.modals.pop_front();
      answer_words(app, answered, is_char(key, 'y'));
    }
    return;
  }
  if (auto* offer = std::get_if<modal::IncomingOffer>(&front)) {
    // Esc rejects the offer and does not postpone it. Enter does nothing.
    if (is_char(key, 'a') || is_char(key, 'r') || esc) {
      const modal::IncomingOffer answered = *offer;
      app.modals.pop_front();
      answer_offer(app, answered, is_char(key, 'a'));
    }
    return;
  }
  if (std::holds_alternative<modal::Help>(front)) {
    // Any key press closes the help and is used up by doing so.
    app.modals.pop_front();
    return;
  }
  // TextReceived, Info, Failure.
  if (enter || esc || is_char(key, 'q')) app.modals.pop_front();
}

void tui_handle_paste(TuiApp& app, std::string_view text) {
  if (app.modals.empty()) return;
  TextInput* field = nullptr;
  if (auto* input = std::get_if<modal::Input>(&app.modals.front())) field = &input->input;
  if (auto* form = std::get_if<modal::Form>(&app.modals.front())) field = &form->fields[form->focus].input;
  // Only Input and Form pop-ups have a text field. Elsewhere the paste is ignored, so a pasted y
  // cannot answer a question.
  if (field == nullptr) return;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    // Sets length to the bytes used by this character: a two-byte letter moves at on by 2 but is
    // inserted once. The loop ends only because length is at least 1.
    const char32_t c = term::decode_code_point(text, at, length);
    // Line breaks go in through the same call as other characters, so pasting several lines does
    // not submit the field as Enter would.
    tui_input_insert_char(*field, c);
    at += length;
  }
}

}  // namespace orb::tui
