/*
 * Carries the page's commands to the service over IPC and turns the answers into what the page
 * receives. A handler starts run_frame, which awaits the command's body; the body reads its
 * arguments, builds a request and passes it to an exchange together with a mapping function, and
 * the mapping turns the reply into an Outcome. Share commands are wrapped in a "share" module
 * request on the way out and unwrapped on the way back. A success is finished JSON text and a
 * rejection is a JSON value: a string for ordinary failures, an object for those of the PIN
 * exchanges.
 */
#include "orb/gui/commands/service_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "orb/gui/commands/command_args.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/record_encode.h"

namespace orb::gui::commands {
namespace {

namespace asio = boost::asio;
namespace rsp = proto::ipc_response;

// Used for plain and PIN rejections alike, so both show the same text.
const char* const kUnexpected = "unexpected response";

// The error side of an Outcome is a JSON value, so plain text is stored as a JSON string. The
// parentheses matter: braces could build an array instead.
tl::unexpected<nlohmann::json> reject(std::string text) { return tl::unexpected(nlohmann::json(std::move(text))); }

// "error" gives its message alone; any other reply the command did not take is unexpected.
Outcome otherwise(const proto::IpcResponse& reply) {
  if (const auto* error = std::get_if<rsp::Error>(&reply)) return reject(error->message);
  return reject(kUnexpected);
}

// A built value as JSON text; text that is not UTF-8 cannot be written.
Outcome written(const nlohmann::json& value) {
  try {
    // dump() in its default mode throws on invalid UTF-8; catching it here gives the page a
    // prefixed message instead of the general one from run_frame.
    return value.dump();
  } catch (const nlohmann::json::exception& failure) {
    return reject(std::string("JSON error: ") + failure.what());
  }
}

// Adds the quotes and escapes, so the text a"b is written as "a\"b".
Outcome json_string(const std::string& text) { return written(nlohmann::json(text)); }

// Shared by the handlers registered below. requests is a reference and must outlive them;
// store_consent may be empty and is tested before use.
struct Context {
  link::IpcRequestPath& requests;
  std::function<void(bool)> store_consent;
};

using Body = asio::awaitable<Outcome> (*)(Context&, const windows::CommandCall&);
using Mapping = Outcome (*)(const proto::IpcResponse&);

// Requests are taken by reference to a named value: g++ 12 destroys a temporary in a
// co_await expression twice.
asio::awaitable<Outcome> exchange(Context& context, const proto::IpcRequest& request, Mapping mapping) {
  auto reply = co_await link::gui_ipc_request(context.requests, request);
  // A failed round trip has no reply to map, so its text is the rejection and the mapping is not
  // called.
  if (!reply) co_return reject(reply.error());
  co_return mapping(*reply);
}

asio::awaitable<Outcome> share_exchange(Context& context, const proto::ShareRequest& request, Mapping mapping) {
  auto wrapped = share_request_to_ipc_request(request);
  // A request that cannot be encoded is rejected before anything is sent. The wrapped request
  // stays in this frame until the inner exchange, which holds a reference to it, has finished.
  if (!wrapped) co_return reject(wrapped.error());
  co_return co_await exchange(context, *wrapped, mapping);
}

// The two steps every send shares: the device id read and parsed, then the request.
template <class Request>
asio::awaitable<Outcome> send_to_device(Context& context, const windows::CommandCall& call, Request& request) {
  // Runs after the command has read its own argument, so a call lacking both filePath and deviceId
  // is rejected for filePath.
  auto device_text = arg_text(call, "deviceId");
  if (!device_text) co_return reject(device_text.error());
  auto device = parse_id_text(*device_text);
  if (!device) co_return reject(device.error());
  request.device_id = *device;
  // Moves the concrete request into the variant, leaving the caller's object spent; callers do not
  // use it afterwards.
  const proto::ShareRequest share = std::move(request);
  co_return co_await share_exchange(context, share, transfer_started_outcome);
}

asio::awaitable<Outcome> get_snapshot(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::GetSnapshot{};
  co_return co_await exchange(context, request, snapshot_outcome);
}

asio::awaitable<Outcome> send_file(Context& context, const windows::CommandCall& call) {
  auto path = arg_text(call, "filePath");
  if (!path) co_return reject(path.error());
  // The device id stays empty here and is filled in by send_to_device.
  proto::share_request::Send request{*path, {}};
  co_return co_await send_to_device(context, call, request);
}

asio::awaitable<Outcome> send_files(Context& context, const windows::CommandCall& call) {
  auto paths = arg_text_list(call, "filePaths");
  if (!paths) co_return reject(paths.error());
  proto::share_request::SendFiles request;
  // Paths keep their order, and a path given twice is sent twice.
  for (const auto& path : *paths) request.files.emplace_back(path);
  co_return co_await send_to_device(context, call, request);
}

asio::awaitable<Outcome> send_text(Context& context, const windows::CommandCall& call) {
  auto text = arg_text(call, "text");
  if (!text) co_return reject(text.error());
  proto::share_request::SendText request{*text, {}};
  co_return co_await send_to_device(context, call, request);
}

// The transfer a decision names: read, then parsed.
ArgResult<proto::Uuid> transfer_id(const windows::CommandCall& call) {
  auto text = arg_text(call, "transferId");
  if (!text) return tl::unexpected(text.error());
  return parse_id_text(*text);
}

// Reads both arguments before parsing the id, so an unusable savePath is reported ahead of a
// malformed transferId. Calling transfer_id here would reverse that, since it parses at once.
asio::awaitable<Outcome> accept_transfer(Context& context, const windows::CommandCall& call) {
  auto text = arg_text(call, "transferId");
  if (!text) co_return reject(text.error());
  auto save_path = arg_optional_text(call, "savePath");
  if (!save_path) co_return reject(save_path.error());
  auto id = parse_id_text(*text);
  if (!id) co_return reject(id.error());
  proto::share_request::Accept accept{*id, std::nullopt};
  // Without a savePath the member stays nullopt, so the service can tell "none given" from an
  // actual path.
  if (*save_path) accept.save_path = std::filesystem::path(**save_path);
  const proto::ShareRequest request = std::move(accept);
  co_return co_await share_exchange(context, request, decision_outcome);
}

asio::awaitable<Outcome> reject_transfer(Context& context, const windows::CommandCall& call) {
  auto id = transfer_id(call);
  if (!id) co_return reject(id.error());
  const proto::ShareRequest request = proto::share_request::Reject{*id};
  co_return co_await share_exchange(context, request, decision_outcome);
}

asio::awaitable<Outcome> cancel_transfer(Context& context, const windows::CommandCall& call) {
  auto id = transfer_id(call);
  if (!id) co_return reject(id.error());
  const proto::ShareRequest request = proto::share_request::CancelTransfer{*id};
  // Unlike accept and reject, a cancel takes only a plain Ok; a TransferStarted reply would be
  // rejected as unexpected.
  co_return co_await share_exchange(context, request, plain_ok_outcome);
}

asio::awaitable<Outcome> set_setting(Context& context, const windows::CommandCall& call) {
  auto key = arg_text(call, "key");
  if (!key) co_return reject(key.error());
  auto value = arg_text(call, "value");
  if (!value) co_return reject(value.error());
  // Worked out from the arguments, since the Ok reply carries neither key nor value.
  const std::optional<bool> consent = consent_decision(*key, *value);
  const proto::IpcRequest request = proto::ipc_request::SetSetting{*key, *value};
  auto outcome = co_await exchange(context, request, plain_ok_outcome);
  // Runs only after the service has accepted the setting, so a rejected change never alters the
  // local consent. The middle test asks whether there is a decision, not whether it is yes: for
  // "auto_send_diagnostics" set to "false" it passes, and false is stored.
  if (outcome && consent && context.store_consent) context.store_consent(*consent);
  co_return outcome;
}

asio::awaitable<Outcome> get_setting(Context& context, const windows::CommandCall& call) {
  auto key = arg_text(call, "key");
  if (!key) co_return reject(key.error());
  const proto::IpcRequest request = proto::ipc_request::GetSetting{*key};
  co_return co_await exchange(context, request, setting_value_outcome);
}

asio::awaitable<Outcome> set_visibility(Context& context, const windows::CommandCall& call) {
  auto mode = arg_text(call, "mode");
  if (!mode) co_return reject(mode.error());
  // The mode is forwarded as text; no list of modes is kept on this side.
  const proto::IpcRequest request = proto::ipc_request::SetVisibility{*mode};
  co_return co_await exchange(context, request, plain_ok_outcome);
}

// The list a reply carries, written as it came.
template <class Reply, auto Member>
Outcome list_outcome(const proto::IpcResponse& reply) {
  // The member pointer is a template argument, so each instantiation is an ordinary function that
  // fits the Mapping type and needs no captured state.
  if (const auto* list = std::get_if<Reply>(&reply)) return proto::encode_to_string((*list).*Member);
  return otherwise(reply);
}

// A request naming one device or contact by the text under `key`, answered "ok".
template <class Request>
asio::awaitable<Outcome> id_command(Context& context, const windows::CommandCall& call, std::string_view key) {
  auto text = arg_text(call, key);
  if (!text) co_return reject(text.error());
  // Text that is present but is no valid id is rejected here, before a request is built.
  auto id = parse_id_text(*text);
  if (!id) co_return reject(id.error());
  const proto::IpcRequest request = Request{*id};
  co_return co_await exchange(context, request, plain_ok_outcome);
}

// The same with a switch read after the id's text and before it is parsed.
template <class Request>
asio::awaitable<Outcome> id_switch_command(Context& context, const windows::CommandCall& call, std::string_view key,
                                           std::string_view switch_key) {
  auto text = arg_text(call, key);
  if (!text) co_return reject(text.error());
  auto on = arg_bool(call, switch_key);
  if (!on) co_return reject(on.error());
  auto id = parse_id_text(*text);
  if (!id) co_return reject(id.error());
  // Filled by position, so a Request used here must declare the id first and the switch second.
  const proto::IpcRequest request = Request{*id, *on};
  co_return co_await exchange(context, request, plain_ok_outcome);
}

asio::awaitable<Outcome> get_paired_devices(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::PairedList{};
  // The angle brackets name the reply type to accept and the member to write; another reply type
  // goes to otherwise.
  co_return co_await exchange(context, request,
                              list_outcome<rsp::PairedDevices, &rsp::PairedDevices::devices>);
}

asio::awaitable<Outcome> set_pairing_auto_accept(Context& context, const windows::CommandCall& call) {
  // Supplies only the request type and the two argument names; reading, parsing and the Ok check
  // are in the template.
  co_return co_await id_switch_command<proto::ipc_request::PairedSetAutoAccept>(context, call, "deviceId",
                                                                                "autoAccept");
}

asio::awaitable<Outcome> remove_pairing(Context& context, const windows::CommandCall& call) {
  co_return co_await id_command<proto::ipc_request::PairedRemove>(context, call, "deviceId");
}

asio::awaitable<Outcome> get_contacts(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::ContactsList{};
  co_return co_await exchange(context, request,
                              list_outcome<rsp::ContactList, &rsp::ContactList::contacts>);
}

asio::awaitable<Outcome> add_contact(Context& context, const windows::CommandCall& call) {
  co_return co_await id_command<proto::ipc_request::ContactsAdd>(context, call, "userId");
}

asio::awaitable<Outcome> remove_contact(Context& context, const windows::CommandCall& call) {
  co_return co_await id_command<proto::ipc_request::ContactsRemove>(context, call, "userId");
}

asio::awaitable<Outcome> set_contact_trust(Context& context, const windows::CommandCall& call) {
  co_return co_await id_switch_command<proto::ipc_request::ContactsSetTrust>(context, call, "userId", "autoTrust");
}

asio::awaitable<Outcome> remove_my_device(Context& context, const windows::CommandCall& call) {
  co_return co_await id_command<proto::ipc_request::MyDeviceRemove>(context, call, "deviceId");
}

asio::awaitable<Outcome> get_my_devices(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::MyDevices{};
  co_return co_await exchange(context, request,
                              list_outcome<rsp::DeviceList, &rsp::DeviceList::devices>);
}

asio::awaitable<Outcome> logout(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::AuthLogout{};
  co_return co_await exchange(context, request, plain_ok_outcome);
}

// A missing id becomes an explicit null, so the member is present in the object either way.
nlohmann::json optional_id(const std::optional<proto::Uuid>& id) {
  return id ? nlohmann::json(proto::uuid_to_string(*id)) : nlohmann::json(nullptr);
}

// Built member by member, so written in the order of their names.
Outcome auth_status_outcome(const proto::IpcResponse& reply) {
  if (const auto* status = std::get_if<rsp::AuthStatusResult>(&reply)) {
    // With no account details and signed_in false this gives
    // {"email":null,"signed_in":false,"user_id":null}.
    nlohmann::json shown = {{"signed_in", status->signed_in},
                            {"email", status->email ? nlohmann::json(*status->email) : nlohmann::json(nullptr)},
                            {"user_id", optional_id(status->user_id)}};
    return written(shown);
  }
  return otherwise(reply);
}

Outcome auth_result_outcome(const proto::IpcResponse& reply) {
  if (const auto* result = std::get_if<rsp::AuthResult>(&reply)) {
    // Both members are plain values in this reply, so no null can appear, unlike in the status
    // above.
    nlohmann::json shown = {{"user_id", proto::uuid_to_string(result->user_id)}, {"email", result->email}};
    return written(shown);
  }
  return otherwise(reply);
}

Outcome contact_search_outcome(const proto::IpcResponse& reply) {
  if (const auto* found = std::get_if<rsp::ContactSearchResult>(&reply)) {
    // A reply with neither value set is still a success, {"email":null,"user_id":null}, not a
    // rejection.
    nlohmann::json shown = {{"user_id", optional_id(found->user_id)},
                            {"email", found->email ? nlohmann::json(*found->email) : nlohmann::json(nullptr)}};
    return written(shown);
  }
  return otherwise(reply);
}

asio::awaitable<Outcome> search_contact(Context& context, const windows::CommandCall& call) {
  auto email = arg_text(call, "email");
  if (!email) co_return reject(email.error());
  const proto::IpcRequest request = proto::ipc_request::ContactsSearch{*email};
  co_return co_await exchange(context, request, contact_search_outcome);
}

// Sign-in and registration: the e-mail address, then the password, which lives only in
// the request, never in a result, an error or a log line.
template <class Request>
asio::awaitable<Outcome> account_request(Context& context, const windows::CommandCall& call) {
  auto email = arg_text(call, "email");
  if (!email) co_return reject(email.error());
  auto password = arg_text(call, "password");
  if (!password) co_return reject(password.error());
  // The password is moved rather than copied, so the local string does not keep a second copy
  // while the exchange is awaited.
  const proto::IpcRequest request = Request{*email, std::move(*password)};
  co_return co_await exchange(context, request, auth_result_outcome);
}

asio::awaitable<Outcome> login(Context& context, const windows::CommandCall& call) {
  co_return co_await account_request<proto::ipc_request::AuthLogin>(context, call);
}

asio::awaitable<Outcome> auth_status(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::AuthStatus{};
  co_return co_await exchange(context, request, auth_status_outcome);
}

// Differs from login only in the request type; the argument order and the accepted reply come from
// account_request.
asio::awaitable<Outcome> register_account(Context& context, const windows::CommandCall& call) {
  co_return co_await account_request<proto::ipc_request::AuthRegister>(context, call);
}

Outcome history_outcome(const proto::IpcResponse& reply) {
  // Two layers are opened: the module reply, then the share response inside it. If either does not
  // fit, otherwise gets the outer reply, so an Error still yields its message.
  if (auto share = share_response_of(reply)) {
    if (const auto* history = std::get_if<proto::share_response::TransferHistoryResult>(&*share)) {
      return proto::encode_to_string(history->transfers);
    }
  }
  return otherwise(reply);
}

// The stored record's text as one JSON string, never parsed.
Outcome failure_outcome(const proto::IpcResponse& reply) {
  if (auto share = share_response_of(reply)) {
    if (const auto* failure = std::get_if<proto::share_response::TransferFailure>(&*share)) {
      // No stored failure is a success with null, not an error.
      if (!failure->failure_json) return std::string("null");
      // A record {"a":1} reaches the page as the string "{\"a\":1}", which the page has to parse
      // itself if it wants the members.
      return json_string(*failure->failure_json);
    }
  }
  return otherwise(reply);
}

asio::awaitable<Outcome> get_transfer_history(Context& context, const windows::CommandCall&) {
  const proto::ShareRequest request = proto::share_request::TransferHistory{};
  co_return co_await share_exchange(context, request, history_outcome);
}

asio::awaitable<Outcome> get_transfer_failure(Context& context, const windows::CommandCall& call) {
  auto id = transfer_id(call);
  if (!id) co_return reject(id.error());
  const proto::ShareRequest request = proto::share_request::GetTransferFailure{*id};
  co_return co_await share_exchange(context, request, failure_outcome);
}

asio::awaitable<Outcome> clear_transfer_history(Context& context, const windows::CommandCall&) {
  const proto::ShareRequest request = proto::share_request::ClearTransferHistory{};
  // Sent as a share request but answered by a plain Ok, so no share response is decoded.
  co_return co_await share_exchange(context, request, plain_ok_outcome);
}

// The PIN commands' rejection for a reply they do not take: the "error" reply's message
// and diagnosis (null without one), members sorted; "unexpected response" otherwise.
nlohmann::json reply_error_to_json(const proto::IpcResponse& reply) {
  if (const auto* error = std::get_if<rsp::Error>(&reply)) {
    nlohmann::json diagnosis = nullptr;
    // The record is written to text and read back to get a JSON value that fits in the object. The
    // last argument turns parse exceptions off, so a failed parse yields a discarded value rather
    // than leaving through the mapping.
    if (error->diagnosis) diagnosis = nlohmann::json::parse(proto::encode_to_string(*error->diagnosis), nullptr, false);
    return {{"message", error->message}, {"diagnosis", diagnosis}};
  }
  // Only the message is set here; the diagnosis member appears just for an Error reply.
  return {{"message", kUnexpected}};
}

// A PIN exchange: a failed round trip is rejected as {"message": text}.
asio::awaitable<Outcome> pin_exchange(Context& context, const proto::IpcRequest& request,
                                      Outcome (*taken)(const proto::IpcResponse&)) {
  // The counterpart of exchange for commands whose rejections are objects; the mapping passed in
  // must use reply_error_to_json rather than otherwise to keep that shape.
  auto reply = co_await link::gui_ipc_request(context.requests, request);
  if (!reply) co_return tl::unexpected(nlohmann::json{{"message", reply.error()}});
  co_return taken(*reply);
}

Outcome pin_created_outcome(const proto::IpcResponse& reply) {
  // Written as a string, so leading zeros survive: 0042 stays "0042".
  if (const auto* created = std::get_if<rsp::PinCreated>(&reply)) return json_string(created->pin);
  return tl::unexpected(reply_error_to_json(reply));
}

// {"peer": the device record, "peer_user_id": id or null}, in this order.
Outcome pin_pairing_outcome(const proto::IpcResponse& reply) {
  if (const auto* pairing = std::get_if<rsp::PinPairing>(&reply)) {
    std::string user_id = "null";
    // Quotes are added only around a real id, so a missing one is the JSON null and not the string
    // "null".
    if (pairing->peer_user_id) user_id = "\"" + proto::uuid_to_string(*pairing->peer_user_id) + "\"";
    // The peer is already JSON text from the encoder and is joined in as it is; quoting it would
    // turn the record into a string.
    return "{\"peer\":" + proto::encode_to_string(pairing->peer) + ",\"peer_user_id\":" + user_id + "}";
  }
  return tl::unexpected(reply_error_to_json(reply));
}

asio::awaitable<Outcome> generate_pin(Context& context, const windows::CommandCall&) {
  const proto::IpcRequest request = proto::ipc_request::PinCreate{};
  co_return co_await pin_exchange(context, request, pin_created_outcome);
}

asio::awaitable<Outcome> join_pin(Context& context, const windows::CommandCall& call) {
  auto pin = arg_text(call, "pin");
  // Argument errors are plain strings even here, while failures from pin_exchange are objects with
  // a message, so the page can meet both shapes from this command.
  if (!pin) co_return reject(pin.error());
  const proto::IpcRequest request = proto::ipc_request::PinJoin{*pin};
  co_return co_await pin_exchange(context, request, pin_pairing_outcome);
}

asio::awaitable<Outcome> confirm_pin_sas(Context& context, const windows::CommandCall& call) {
  // The id is read in full before matches is looked at, so a bad deviceId is the error reported
  // when both are wrong.
  auto device = arg_uuid(call, "deviceId");
  if (!device) co_return reject(device.error());
  auto matches = arg_bool(call, "matches");
  if (!matches) co_return reject(matches.error());
  // A mismatch is sent too: matches = false is an answer for the service, not a reason to stop
  // here. This goes through the plain exchange, so its rejections are strings.
  const proto::IpcRequest request = proto::ipc_request::PinConfirmSas{*device, *matches};
  co_return co_await exchange(context, request, plain_ok_outcome);
}

// The service builds and uploads the report before it answers; the page gets its id.
Outcome diag_report_outcome(const proto::IpcResponse& reply) {
  if (const auto* report = std::get_if<rsp::DiagReport>(&reply)) return json_string(report->report_id);
  return otherwise(reply);
}

asio::awaitable<Outcome> send_diag_report(Context& context, const windows::CommandCall& call) {
  // A missing note is allowed and goes out as an empty optional; only an unusable one is rejected.
  auto note = arg_optional_text(call, "note");
  if (!note) co_return reject(note.error());
  const proto::IpcRequest request = proto::ipc_request::BuildDiagReport{*note};
  co_return co_await exchange(context, request, diag_report_outcome);
}

// The frame owns both pointers by value. Bodies take references to the context and the call and
// may suspend many times, so these must stay alive until the reply is sent.
asio::awaitable<void> run_frame(std::shared_ptr<Context> context, std::shared_ptr<windows::CommandCall> call,
                                Body body) {
  // A placeholder to have a variable outside the try; the body's result or the catch replaces it
  // before it is read.
  Outcome outcome = reject("");
  try {
    outcome = co_await body(*context, *call);
  } catch (const std::exception& failure) {
    // Turns an exception into a rejection naming the command, so the page is still answered.
    outcome = reject("command " + call->command + " failed: " + failure.what());
  }
  if (outcome) {
    // The text is passed on as finished JSON, so a body must return the likes of null or a quoted
    // string, never bare text.
    call->reply.ok_text(*outcome);
  } else {
    call->reply.err(outcome.error());
  }
}

}  // namespace

// Gives nullopt for a reply that is not a module reply, for another module's reply and for a
// payload that does not decode. Callers cannot tell these apart; they hand the original reply to
// otherwise, which reports the last two as unexpected.
std::optional<proto::ShareResponse> share_response_of(const proto::IpcResponse& reply) {
  const auto* module = std::get_if<rsp::Module>(&reply);
  if (!module || module->module != "share") return std::nullopt;
  auto decoded = proto::share_response_from_value(module->payload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

tl::expected<proto::IpcRequest, std::string> share_request_to_ipc_request(const proto::ShareRequest& request) {
  auto payload = proto::share_request_to_value(request);
  if (!payload) return tl::unexpected(payload.error());
  // Builds the variant with its Module alternative already active, so the std::get on the next
  // line cannot throw.
  proto::IpcRequest wrapped{std::in_place_type<proto::ipc_request::Module>};
  auto& module = std::get<proto::ipc_request::Module>(wrapped);
  // The same name share_response_of checks on the way back; the two must change together.
  module.module = "share";
  module.payload = std::move(*payload);
  return wrapped;
}

Outcome snapshot_outcome(const proto::IpcResponse& reply) {
  if (const auto* snapshot = std::get_if<rsp::Snapshot>(&reply)) {
    // The page reads the fifteen members it knows; the service's own diagnosis of its
    // announcement stays with the service's clients.
    proto::StateSnapshot shown = snapshot->snapshot;
    // Cleared on a copy, because the reply is const.
    shown.announce_failure.reset();
    return proto::encode_to_string(shown);
  }
  return otherwise(reply);
}

// Takes only a TransferStarted share response and gives its id as a quoted JSON string. A plain Ok
// carries no id and is rejected as unexpected.
Outcome transfer_started_outcome(const proto::IpcResponse& reply) {
  if (auto share = share_response_of(reply)) {
    if (const auto* started = std::get_if<proto::share_response::TransferStarted>(&*share)) {
      return json_string(proto::uuid_to_string(started->transfer_id));
    }
  }
  return otherwise(reply);
}

Outcome decision_outcome(const proto::IpcResponse& reply) {
  if (std::holds_alternative<rsp::Ok>(reply)) return std::string("null");
  if (auto share = share_response_of(reply)) {
    // The started transfer's id is dropped: a decision answers null whichever of the two replies
    // arrives.
    if (std::holds_alternative<proto::share_response::TransferStarted>(*share)) return std::string("null");
  }
  return otherwise(reply);
}

Outcome plain_ok_outcome(const proto::IpcResponse& reply) {
  // The four letters are JSON text, so the page receives null and not a string.
  if (std::holds_alternative<rsp::Ok>(reply)) return std::string("null");
  return otherwise(reply);
}

Outcome setting_value_outcome(const proto::IpcResponse& reply) {
  if (const auto* setting = std::get_if<rsp::SettingValue>(&reply)) {
    // An unset setting gives null, while a setting whose stored text is null gives "null" in
    // quotes, so the page can tell them apart.
    if (!setting->value) return std::string("null");
    return json_string(*setting->value);
  }
  return otherwise(reply);
}

// Gives no decision for other keys, which leaves the stored consent alone.
std::optional<bool> consent_decision(const std::string& key, const std::string& value) {
  if (key != "auto_send_diagnostics") return std::nullopt;
  // Only the exact text "false" means no; "true", "False", "0" and an empty value all count as
  // yes.
  return value != "false";
}

void register_service_commands(app::CommandDispatcher& dispatcher, link::IpcRequestPath& requests,
                               asio::any_io_executor executor, std::function<void(bool)> store_consent) {
  // One context for the whole table, kept alive by the handlers and by the coroutines they start.
  auto context = std::make_shared<Context>(Context{requests, std::move(store_consent)});
  // Adding a command takes a function with the Body signature and one row here; the name is what
  // the page calls.
  const std::pair<std::string_view, Body> table[] = {
      {"get_snapshot", get_snapshot},       {"send_file", send_file},
      {"send_files", send_files},           {"send_text", send_text},
      {"accept_transfer", accept_transfer}, {"reject_transfer", reject_transfer},
      {"cancel_transfer", cancel_transfer}, {"set_setting", set_setting},
      {"get_setting", get_setting},         {"set_visibility", set_visibility},
      {"get_paired_devices", get_paired_devices},
      {"set_pairing_auto_accept", set_pairing_auto_accept},
      {"remove_pairing", remove_pairing},
      {"get_contacts", get_contacts},
      {"add_contact", add_contact},
      {"remove_contact", remove_contact},
      {"set_contact_trust", set_contact_trust},
      {"remove_my_device", remove_my_device},
      {"get_my_devices", get_my_devices},
      {"logout", logout},
      {"auth_status", auth_status},
      {"register_account", register_account},
      {"login", login},
      {"search_contact", search_contact},
      {"generate_pin", generate_pin},
      {"join_pin", join_pin},
      {"confirm_pin_sas", confirm_pin_sas},
      {"get_transfer_history", get_transfer_history},
      {"get_transfer_failure", get_transfer_failure},
      {"clear_transfer_history", clear_transfer_history},
      {"send_diag_report", send_diag_report},
  };
  for (const auto& entry : table) {
    // Copied out because the handler outlives this local table; the capture below then holds a
    // plain function pointer.
    Body body = entry.second;
    dispatcher.register_handler(entry.first, [context, executor, body](windows::CommandCall call) {
      // The call is moved to the heap so that run_frame can keep it after this handler has
      // returned.
      auto owned = std::make_shared<windows::CommandCall>(std::move(call));
      asio::co_spawn(executor, run_frame(context, owned, body), asio::detached);
    });
  }
}

}  // namespace orb::gui::commands
