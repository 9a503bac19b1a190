/*
 * Lists, searches, adds, removes and trusts the account's contacts, all over one session per
 * command. The user types an email, but the service's change requests take a user id, so those
 * actions make two calls: one to find the id, one to apply the change. Adding finds it by a search
 * in the service, while removing and trusting look it up in the existing contact list.
 */
#include "commands/handlers.h"
#include "commands/session.h"
#include "orb/proto/unicode_whitespace.h"
#include "tables.h"

namespace orb::cli {

namespace request = proto::ipc_request;
namespace response = proto::ipc_response;
using client::cli_ipc_send_request;
using i18n::MessageArg;

namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Fetches the whole contact list and returns the id of the first entry whose email matches, after
// trimming the input. An email that is not in the list is an error naming the trimmed text, so the
// caller sends no change request.
tl::expected<proto::Uuid, ClientError> cli_contact_resolve(Session& session,
                                                           std::string_view email) {
  auto list = expect<response::ContactList>(
      cli_ipc_send_request(session.connection, request::ContactsList{}));
  if (!list) return tl::unexpected(list.error());
  const std::string_view trimmed = proto::trim_unicode_whitespace(email);
  for (const auto& contact : list->contacts) {
    if (ascii_equal_ignoring_case(contact.email, trimmed)) return contact.user_id;
  }
  return tl::unexpected(
      ClientError::message(tr(session.language, "cli.contacts.notAContact",
                              {MessageArg::text("email", std::string(trimmed))})));
}

}  // namespace

Outcome run_contacts(const ConnectOptions& connect, const command::Contacts& contacts, bool json) {
  auto session = open_session(connect);
  if (!session) return tl::unexpected(session.error());
  const Language language = session->language;
  // Shared ending of the three changing actions. With `json` the key is unused, and the output is
  // the same for each of them.
  auto ok_line = [&](std::string_view key) -> Outcome {
    print_line(json ? std::string(R"({"status":"ok"})") : tr(language, key));
    return 0;
  };
  if (std::holds_alternative<contacts_action::List>(contacts.action)) {
    auto list = expect<response::ContactList>(
        cli_ipc_send_request(session->connection, request::ContactsList{}));
    if (!list) return tl::unexpected(list.error());
    write_stdout(cli_contacts_text(list->contacts, json, language));
    return 0;
  }
  if (auto* search = std::get_if<contacts_action::Search>(&contacts.action)) {
    auto found = expect<response::ContactSearchResult>(
        cli_ipc_send_request(session->connection, request::ContactsSearch{search->email}));
    if (!found) return tl::unexpected(found.error());
    // With `json` a miss is reported in the `found` field and the status stays 0; the text form
    // below returns 2 for it instead.
    if (json) {
      print_line(R"({"email":)" + (found->email ? json_text(*found->email) : "null") +
                 R"(,"found":)" + (found->user_id ? "true" : "false") + "}");
      return 0;
    }
    if (!found->user_id || !found->email) {
      print_line(tr(language, "cli.contacts.noUserFound"));
      return 2;
    }
    write_stdout(*found->email + "\n\n" +
                 tr(language, "cli.contacts.addWith", {MessageArg::text("email", *found->email)}) +
                 "\n");
    return 0;
  }
  if (auto* add = std::get_if<contacts_action::Add>(&contacts.action)) {
    // The search supplies the user id that ContactsAdd needs. Without one the command ends in an
    // error before anything is added.
    auto found = expect<response::ContactSearchResult>(cli_ipc_send_request(
        session->connection,
        request::ContactsSearch{std::string(proto::trim_unicode_whitespace(add->email))}));
    if (!found) return tl::unexpected(found.error());
    if (!found->user_id)
      return tl::unexpected(ClientError::message(tr(language, "cli.contacts.noUserFound")));
    auto ok = expect<response::Ok>(
        cli_ipc_send_request(session->connection, request::ContactsAdd{*found->user_id}));
    if (!ok) return tl::unexpected(ok.error());
    return ok_line("cli.contacts.added");
  }
  if (auto* remove = std::get_if<contacts_action::Remove>(&contacts.action)) {
    auto id = cli_contact_resolve(*session, remove->email);
    if (!id) return tl::unexpected(id.error());
    auto ok = expect<response::Ok>(
        cli_ipc_send_request(session->connection, request::ContactsRemove{*id}));
    if (!ok) return tl::unexpected(ok.error());
    return ok_line("cli.contacts.removed");
  }
  // The other four actions have returned by now, so this is the one left; std::get would throw for
  // a new action not handled above.
  const auto& trust = std::get<contacts_action::Trust>(contacts.action);
  auto id = cli_contact_resolve(*session, trust.email);
  if (!id) return tl::unexpected(id.error());
  // The flag is inverted: the request carries the wanted trust, so `off` set sends false and its
  // absence sends true.
  auto ok = expect<response::Ok>(
      cli_ipc_send_request(session->connection, request::ContactsSetTrust{*id, !trust.off}));
  if (!ok) return tl::unexpected(ok.error());
  return ok_line(trust.off ? "cli.contacts.untrusted" : "cli.contacts.trusted");
}

}  // namespace orb::cli
