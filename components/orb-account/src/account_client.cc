// The account requests: each one built here, sent through the shared HTTP client on the
// blocking pool and its reply turned into a record or an AccountError.
#include "orb/account/account_client.h"

#include <fmt/format.h>

#include <optional>

#include "account_replies.h"
#include "orb/proto/base64.h"
#include "orb/proto/quoted_text.h"
#include "orb/rt/blocking.h"

namespace orb::account {
namespace {

// Built as a named value before it is handed to account_send: g++ 12 destroys a braced
// temporary argument of a coroutine twice when it is written inside the co_await.
struct AccountCall {
  // The first four members are filled by position in the braced lists below, as in {"GET", path,
  // bearer, body}, so their order matters to every request. The two flags keep their defaults
  // there and are changed afterwards by name.
  std::string method;
  std::string path;
  // The bare access token; json_request puts "Bearer " in front. None sends no authorization
  // header, as for login, logout, refresh and the diagnostic upload.
  std::optional<std::string> bearer;
  // Finished JSON text. None sends no body and no content-type header either.
  std::optional<std::string> body;
  // A record is read from the body of a success; a reply that is nothing leaves it unread.
  bool expects_record = true;
  // Chooses the limit on the whole request: diag_upload when set, the ordinary request limit
  // otherwise.
  bool diag_upload = false;
};

// Sends the request on the pool; Http when no reply came.
boost::asio::awaitable<tl::expected<http::Response, AccountError>> account_perform(
    const AccountClient& client, http::Request request) {
  // Set before the request moves into the job; after the next statement this frame's `request` is
  // moved from.
  request.extra_roots_pem = client.extra_roots_pem();
  // The job owns the request and its own copy of the resolver, because it runs on a pool thread
  // and must not lean on this frame's locals or on the client while it works.
  auto send = [request = std::move(request), resolver = client.resolver()] {
    return http::perform(request, resolver);
  };
  // Gives an error of the pool the same type as an error of the HTTP exchange, so the single check
  // below covers both.
  auto pool_failed = [](const rt::BlockingError& error) { return http::Error{error.display()}; };
  auto outcome = co_await rt::run_blocking(*client.blocking_pool(), std::move(send), pool_failed);
  // Only the text is carried over: without a reply there is no status to report.
  if (!outcome) co_return tl::unexpected(AccountError::http(outcome.error().text));
  co_return std::move(*outcome);
}

// A header is added only together with the value it describes: a contact list request gets
// authorization alone, a login gets content-type alone, and adding a contact gets both.
http::Request json_request(std::string method, std::string url,
                           const std::optional<std::string>& bearer,
                           std::optional<std::string> body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
  }
  return request;
}

// Sends the call and hands back a success reply; a failure status is a Server error
// already.
boost::asio::awaitable<tl::expected<http::Response, AccountError>> account_send(
    const AccountClient& client, AccountCall call) {
  http::Request request = json_request(std::move(call.method), client.base_url() + call.path,
                                       call.bearer, std::move(call.body));
  request.connect_timeout = client.limits().connect;
  request.total_timeout = call.diag_upload ? client.limits().diag_upload : client.limits().request;
  // A call that wants no record still needs the body of a failure, since account_failure takes its
  // message from there. On a success the body is left alone, so odd content in it cannot fail the
  // call.
  request.body_reading =
      call.expects_record ? http::BodyReading::Always : http::BodyReading::OnFailureOnly;
  auto reply = co_await account_perform(client, std::move(request));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // A status such as 304 or 401 that reaches this point ends the call as a Server error. Nothing
  // is retried and no token is refreshed here; that decision is left to the caller.
  if (reply->status < 200 || reply->status > 299) {
    co_return tl::unexpected(account_failure(reply->status, reply->body));
  }
  co_return std::move(*reply);
}

// Sends the call and decodes the success body with `decode`; Http when it does not.
template <class Record, class Decode>
AccountResult<Record> account_record_call(const AccountClient& client, AccountCall call,
                                          Decode decode) {
  // Errors from account_send pass through unchanged, so `decode` runs only on the body of a 2xx
  // reply.
  auto reply = co_await account_send(client, std::move(call));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto record = decode(reply->body);
  if (!record) co_return tl::unexpected(AccountError::http(record.error().display()));
  co_return std::move(*record);
}

// Clears expects_record itself, so callers cannot forget it. Any 2xx reply is then a success,
// whether its body is empty, JSON or plain text.
AccountResult<void> account_nothing_call(const AccountClient& client, AccountCall call) {
  call.expects_record = false;
  auto reply = co_await account_send(client, std::move(call));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return tl::expected<void, AccountError>{};
}

std::string trimmed_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The prefix must end in its own slash, since none is added. The id needs no percent-encoding: its
// text holds only hex digits and hyphens.
std::string id_path(std::string_view prefix, const proto::Uuid& id) {
  std::string path(prefix);
  proto::uuid_append_text(path, id);
  return path;
}

// Login and registration send the same three members and differ only in the path. Each value
// passes through json_text, so a password like pw "1" is sent as pw \"1\" and cannot break the
// object.
AccountCall credentials_call(std::string path, std::string email, std::string password,
                             const proto::Uuid& device_id) {
  return AccountCall{"POST", std::move(path), std::nullopt,
                     json_body({{"device_id", json_text(proto::uuid_to_string(device_id))},
                                {"email", json_text(email)},
                                {"password", json_text(password)}})};
}

}  // namespace

// The slashes are trimmed once here and account_send relies on it. The requests below take the
// client by value, and those copies share the one pool through its shared_ptr.
AccountClient::AccountClient(std::string base_url,
                             std::shared_ptr<boost::asio::thread_pool> blocking_pool,
                             http::Resolver resolver, AccountLimits limits)
    : base_url_(trimmed_base_url(std::move(base_url))),
      pool_(std::move(blocking_pool)),
      resolver_(std::move(resolver)),
      limits_(limits) {}

// Status 401 with "invalid refresh token" reads "server error (401): invalid refresh token". An
// Http error prints no status, as it has none.
std::string AccountError::display() const {
  if (kind == Kind::Server) return fmt::format("server error ({}): {}", status, message);
  return fmt::format("HTTP error: {}", message);
}

std::string AccountError::debug() const {
  // Doubled braces print as one in a format string, so this begins "Server { status: 401, message:
  // ". The closing " }" below is appended without formatting and is therefore written with a
  // single brace.
  std::string out = kind == Kind::Server ? fmt::format("Server {{ status: {}, message: ", status)
                                         : std::string("Http(");
  // Adds the quotes as well as the text, which is why neither opening part ends in one.
  proto::append_quoted_text(out, message);
  out += kind == Kind::Server ? " }" : ")";
  return out;
}

// Works on bytes, not characters, so a letter that takes two bytes in UTF-8 gives two escapes: C3
// A9 becomes "%C3%A9".
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound only: an escaped byte takes three characters, and the string grows when needed.
  out.reserve(value.size());
  for (const char c : value) {
    // char may be signed. Without the cast a byte such as 0xC3 would be negative, and the shift
    // below would give an index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' ||
                      byte == '.' || byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      // Since a space becomes '+', a real '+' must not be kept: it falls to the branch below and
      // becomes "%2B".
      out += '+';
    } else {
      out += '%';
      // High half first, then low: '@' is 0x40, so indexes 4 and 0 give "%40".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// Arguments are taken by value, here and in each request below, because a coroutine can suspend
// after the caller's own variables are gone. The inner coroutines may take `client` by reference,
// since this frame waits for them to finish.
AccountResult<AuthResponse> account_login(AccountClient client, std::string email,
                                          std::string password, proto::Uuid device_id) {
  auto call = credentials_call("/auth/login", std::move(email), std::move(password), device_id);
  co_return co_await account_record_call<AuthResponse>(client, std::move(call),
                                                       proto::auth_response_from_body);
}

AccountResult<AuthResponse> account_register(AccountClient client, std::string email,
                                             std::string password, proto::Uuid device_id) {
  auto call =
      credentials_call("/auth/register", std::move(email), std::move(password), device_id);
  co_return co_await account_record_call<AuthResponse>(client, std::move(call),
                                                       proto::auth_response_from_body);
}

// No bearer goes along: the refresh token in the body is the only thing that tells the service
// which session to end.
AccountResult<void> account_logout(AccountClient client, std::string refresh_token) {
  AccountCall call{"POST", "/auth/logout", std::nullopt,
                   json_body({{"refresh_token", json_text(refresh_token)}})};
  co_return co_await account_nothing_call(client, std::move(call));
}

// The new tokens are only returned. Nothing here stores them, so the caller must replace its old
// pair with the result.
AccountResult<TokenResponse> account_refresh_tokens(AccountClient client,
                                                    std::string refresh_token) {
  AccountCall call{"POST", "/auth/refresh", std::nullopt,
                   json_body({{"refresh_token", json_text(refresh_token)}})};
  co_return co_await account_record_call<TokenResponse>(client, std::move(call),
                                                        proto::token_response_from_body);
}

// The device id in the registration is already text and is sent as given, unlike the other calls,
// which format a Uuid. The reply body is not read on success.
AccountResult<void> account_register_device(AccountClient client, std::string access_token,
                                            DeviceRegistration registration) {
  AccountCall call{"POST", "/auth/devices", std::move(access_token),
                   json_body({{"app", json_text(registration.app)},
                              {"device_id", json_text(registration.device_id)},
                              {"display_name", json_text(registration.display_name)},
                              {"platform", json_text(registration.platform)},
                              {"public_key", json_text(registration.public_key)}})};
  co_return co_await account_nothing_call(client, std::move(call));
}

AccountResult<std::vector<ContactInfo>> account_list_contacts(AccountClient client,
                                                              std::string access_token) {
  AccountCall call{"GET", "/contacts", std::move(access_token), std::nullopt};
  // Decoded as the whole list reply; the caller receives only the vector, moved out of it below.
  auto list = co_await account_record_call<proto::ContactListResponse>(
      client, std::move(call), proto::contact_list_response_from_body);
  if (!list) co_return tl::unexpected(std::move(list.error()));
  co_return std::move(list->contacts);
}

AccountResult<DeviceListResponse> account_list_devices(AccountClient client,
                                                       std::string access_token) {
  AccountCall call{"GET", "/auth/devices", std::move(access_token), std::nullopt};
  co_return co_await account_record_call<DeviceListResponse>(
      client, std::move(call), proto::device_list_response_from_body);
}

// Having no owner can show in two ways: a success whose user_id is null, or a 404 that arrives as
// a Server error. A caller has to handle both.
AccountResult<DeviceOwnerBody> account_device_owner(AccountClient client, std::string access_token,
                                                    proto::Uuid device_id) {
  AccountCall call{"GET", id_path("/auth/devices/", device_id), std::move(access_token),
                   std::nullopt};
  co_return co_await account_record_call<DeviceOwnerBody>(client, std::move(call),
                                                          proto::device_owner_body_from_body);
}

AccountResult<void> account_remove_device(AccountClient client, std::string access_token,
                                          proto::Uuid device_id) {
  AccountCall call{"DELETE", id_path("/auth/devices/", device_id), std::move(access_token),
                   std::nullopt};
  co_return co_await account_nothing_call(client, std::move(call));
}

AccountResult<DeviceOwnerBody> account_resolve_key_owner(AccountClient client,
                                                         std::string access_token,
                                                         std::array<std::uint8_t, 32> public_key) {
  // Standard base64 turns the 32 bytes into 44 characters with one '=' at the end. Its alphabet
  // includes '/' and '+', which can stand in a JSON body but would need escaping in a path.
  AccountCall call{"POST", "/auth/devices/resolve-owner", std::move(access_token),
                   json_body({{"public_key", json_text(proto::base64_standard(public_key))}})};
  co_return co_await account_record_call<DeviceOwnerBody>(client, std::move(call),
                                                          proto::device_owner_body_from_body);
}

AccountResult<void> account_add_contact(AccountClient client, std::string access_token,
                                        proto::Uuid contact_user_id) {
  AccountCall call{"POST", "/contacts", std::move(access_token),
                   json_body({{"contact_user_id", json_text(proto::uuid_to_string(contact_user_id))}})};
  co_return co_await account_nothing_call(client, std::move(call));
}

AccountResult<void> account_remove_contact(AccountClient client, std::string access_token,
                                           proto::Uuid contact_user_id) {
  AccountCall call{"DELETE", id_path("/contacts/", contact_user_id), std::move(access_token),
                   std::nullopt};
  co_return co_await account_nothing_call(client, std::move(call));
}

AccountResult<void> account_set_contact_trust(AccountClient client, std::string access_token,
                                              proto::Uuid contact_user_id, bool auto_trust) {
  // The value is a bare JSON true or false. Passing it through json_text would add quotes and send
  // a string instead of a boolean.
  AccountCall call{"PUT", id_path("/contacts/", contact_user_id), std::move(access_token),
                   json_body({{"auto_trust", auto_trust ? "true" : "false"}})};
  co_return co_await account_nothing_call(client, std::move(call));
}

AccountResult<SearchResult> account_search_contact(AccountClient client, std::string access_token,
                                                   std::string email) {
  AccountCall call{"GET", "/contacts/search?email=" + form_urlencode(email),
                   std::move(access_token), std::nullopt};
  co_return co_await account_record_call<SearchResult>(client, std::move(call),
                                                       proto::search_result_from_body);
}

AccountResult<void> account_register_push(AccountClient client, std::string access_token,
                                          proto::Uuid device_id, std::string push_token,
                                          std::string platform) {
  AccountCall call{"POST", "/push/register", std::move(access_token),
                   json_body({{"device_id", json_text(proto::uuid_to_string(device_id))},
                              {"platform", json_text(platform)},
                              {"push_token", json_text(push_token)}})};
  co_return co_await account_nothing_call(client, std::move(call));
}

// Sent without a bearer, so it works with no session at hand. `envelope` must already be valid
// JSON: it is placed in the body as it stands and stays an object, not a quoted string.
AccountResult<DiagUploadResponse> account_upload_diag(AccountClient client, std::string envelope,
                                                      std::vector<std::uint8_t> sealed_report) {
  AccountCall call{"POST", "/diag", std::nullopt,
                   json_body({{"blob_b64", json_text(proto::base64_standard(sealed_report))},
                              {"envelope", std::move(envelope)}})};
  // Must be set before the call is moved into the line below, because account_send reads it to
  // choose the total time limit.
  call.diag_upload = true;
  co_return co_await account_record_call<DiagUploadResponse>(
      client, std::move(call), proto::diag_upload_response_from_body);
}

}  // namespace orb::account
