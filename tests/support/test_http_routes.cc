/*
 * Plays an account service and a signed network observation endpoint for tests, with all data held
 * in memory. A request is matched to a handler by path; an account handler then waits out any
 * configured delay, takes the state's mutex, records the request, and gives a forced answer or a
 * refusal before the route's own code runs. That code runs with the mutex held, while the public
 * methods of AccountState take the same mutex themselves. Tokens handed out by registration, login
 * and refresh go into the shared state, where later requests are checked against them.
 */
#include "support/test_http_routes.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <thread>
#include <boost/algorithm/string/case_conv.hpp>
#include <nlohmann/json.hpp>

#include "orb/crypto/labels.h"

namespace orb::test {
namespace {

namespace http = boost::beast::http;

// Header names are lower-cased, so a test looks them up in one spelling; when a field is repeated,
// the last value stays.
RecordedRequest record_of(const HttpRequest& request) {
  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  recorded.body = request.body();
  for (const auto& field : request) {
    recorded.headers[boost::algorithm::to_lower_copy(std::string(field.name_string()))] =
        std::string(field.value());
  }
  // The peer's address arrives as a header field of the request, so it is also among the recorded
  // headers under its lower-cased name.
  if (auto remote = request.find(kRemoteAddressField); remote != request.end()) {
    recorded.remote_address = std::string(remote->value());
  }
  return recorded;
}

// Decodes the standard alphabet with padding. Without an ignore list or an end pointer, libsodium
// refuses whitespace and trailing characters, so the whole text has to be valid. The decoded bytes
// are fewer than the characters, so a buffer of the text's length is large enough.
std::optional<std::vector<std::uint8_t>> base64_decoded(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

bool signature_verifies(const std::vector<std::uint8_t>& key,
                        const std::vector<std::uint8_t>& signature,
                        const std::vector<std::uint8_t>& challenge) {
  // The verify call takes no lengths for the key and signature and reads 32 and 64 bytes, so other
  // sizes must be turned away first.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  // The signed message is the label followed directly by the challenge bytes; a signature over the
  // challenge alone does not verify.
  std::vector<std::uint8_t> message(crypto::labels::kNetObserve.begin(),
                                    crypto::labels::kNetObserve.end());
  message.insert(message.end(), challenge.begin(), challenge.end());
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

HttpResponse status_only(const HttpRequest& request, unsigned status) {
  HttpResponse response{static_cast<http::status>(status), request.version()};
  response.prepare_payload();
  return response;
}

HttpResponse unauthorized(const HttpRequest& request, std::string_view message) {
  return http_json_response(request, 401, nlohmann::json{{"message", message}}.dump());
}

// A status without a body gives an empty body, and a body without a status gives 200. With neither
// set there is no forced answer and the route goes on as usual.
std::optional<HttpResponse> forced_response(const HttpRequest& request,
                                            const std::optional<unsigned>& status,
                                            const std::optional<std::string>& body) {
  if (status) return http_json_response(request, *status, body.value_or(""));
  if (body) return http_json_response(request, 200, *body);
  return std::nullopt;
}

// The forced answer of a misbehaving account route, when one is set.
std::optional<HttpResponse> forced_answer(const AccountState& state, const HttpRequest& request,
                                          std::string_view route) {
  // The values set for the whole state win over those of a single route.
  if (auto all = forced_response(request, state.forced_status, state.forced_body)) return all;
  const auto one = state.forced_routes.find(std::string(route));
  if (one == state.forced_routes.end()) return std::nullopt;
  return forced_response(request, one->second.status, one->second.body);
}

// The user of "authorization: Bearer {a token the state issued}", if the request has one.
std::optional<std::string> bearer_user(const AccountState& state, const HttpRequest& request) {
  const auto authorization = request.find(http::field::authorization);
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization == request.end() || !authorization->value().starts_with(kBearer)) {
    return std::nullopt;
  }
  // The lookup uses the token's whole text after the seven characters of the prefix. The expiry
  // inside the token is not read, so a token is accepted for as long as it is in the map.
  const auto known =
      state.access_tokens.find(std::string(authorization->value().substr(kBearer.size())));
  if (known == state.access_tokens.end()) return std::nullopt;
  return known->second;
}

// What every account route does first, under the state's lock: records the request and
// answers a forced answer, another method than `method` (405) or, where the route wants
// one, a missing or unknown access token (401). None when the route answers itself.
std::optional<HttpResponse> account_refusal(AccountState& state, const HttpRequest& request,
                                            http::verb method, bool wants_token,
                                            std::string_view route = {}) {
  // Recording comes first, so a test also sees the requests that are refused or given a forced
  // answer.
  state.requests.push_back(record_of(request));
  // A forced answer precedes the method and token checks, so it reaches requests that would
  // otherwise get 405 or 401.
  if (auto forced = forced_answer(state, request, route)) return forced;
  if (request.method() != method) return status_only(request, 405);
  if (wants_token && !bearer_user(state, request)) {
    return unauthorized(request, "invalid access token");
  }
  return std::nullopt;
}

// {"user_id": owner} for a known name, else 404.
HttpResponse owner_answer(const HttpRequest& request,
                          const std::map<std::string, std::string>& owners,
                          const std::string& name) {
  const auto owner = owners.find(name);
  if (owner == owners.end()) return http_json_response(request, 404, R"({"message":"no owner"})");
  return http_json_response(request, 200, nlohmann::json{{"user_id", owner->second}}.dump());
}

// Without a query, find gives npos and substr keeps the whole target; "/contacts/search?email=a"
// becomes "/contacts/search".
std::string request_path(const HttpRequest& request) {
  std::string_view target = request.target();
  return std::string(target.substr(0, target.find('?')));
}

// Splits at each slash and keeps empty segments, so the leading slash yields an empty first one:
// "/contacts/u1" gives "", "contacts" and "u1".
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  // The loop also runs once with at equal to the size, so "/contacts/" ends in an empty segment
  // and an empty path gives one empty segment.
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    segments.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return segments;
}

// A route with "*" segments against a path: every other segment equal, each "*" over a
// non-empty one.
bool path_matches(std::string_view route, std::string_view path) {
  // Routes without a star are left to the exact lookup in http_routes.
  if (route.find('*') == std::string_view::npos) return false;
  const auto want = path_segments(route);
  const auto have = path_segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

// The caller must hold the state's lock, since the counter is advanced here. The counter keeps
// tokens distinct even if the random part repeats; the random value has 32 bits, so the first
// eight of its sixteen hex digits are zeros.
std::string new_token(AccountState& state, std::string_view kind) {
  return fmt::format("{}-{}-{:016x}", kind, ++state.issued, randombytes_random());
}

// The length from libsodium counts a terminating NUL, which the resize at the end drops: one byte
// encodes to two characters in a buffer of three.
std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A new access and refresh token for `user`, both known from now on.
nlohmann::json issue_tokens(AccountState& state, const std::string& user) {
  // An expiry set by the test replaces the default of one hour from now, in seconds since the
  // epoch, which lets a test hand out tokens that look expired.
  const auto exp = state.access_expiry.value_or(static_cast<std::int64_t>(std::time(nullptr)) + 3600);
  // The serial goes into the payload, so two tokens for the same user in the same second still
  // differ. Access and refresh token each advance the counter: on a fresh state they take 1 and 2.
  const auto access = jwt_shaped_token(exp, user, ++state.issued);
  const auto refresh = new_token(state, "refresh");
  state.access_tokens[access] = user;
  state.refresh_tokens[refresh] = user;
  return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}};
}

std::string random_uuid_text() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Sets the version 4 and variant bits of a random UUID and leaves the rest random: 0xff becomes
  // 0x4f in byte 6 and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// Turns a plus into a space and a percent escape into its byte: "a%40b+c" becomes "a@b c". An
// escape cut short by the end of the text, such as "%4", is copied as it stands.
std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name` in the request's query, form-decoded.
std::optional<std::string> query_value(const HttpRequest& request, std::string_view name) {
  std::string_view target = request.target();
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto equals = pair.find('=');
    // Names are compared as sent, without decoding, and the first match wins. A name without an
    // equals sign gives an empty string, which differs from the empty optional for a missing name.
    if (pair.substr(0, equals) == name) {
      return form_decoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// The map is keyed by email, so finding an id takes a scan. The result points into the state, so
// use it while the lock is held and the user is still in the map.
const AccountUser* user_by_id(const AccountState& state, const std::string& user_id) {
  for (const auto& [email, user] : state.users) {
    if (user.user_id == user_id) return &user;
  }
  return nullptr;
}

// A string member of a JSON object body, if it has one.
std::optional<std::string> body_string(const nlohmann::json& body, const char* name) {
  // Callers parse with exceptions off, so a malformed body arrives as a discarded value, which is
  // no object and ends here. The contains check must precede the index, because indexing a const
  // object needs an existing key.
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
  return body[name].get<std::string>();
}

HttpResponse bad_request(const HttpRequest& request, std::string_view what) {
  return http_json_response(request, 400, nlohmann::json{{"message", what}}.dump());
}

// One method of an account route: its handler runs under the state's lock once the
// request was recorded and, where it wants one, its token checked; `user` is the token's
// user (empty for a route without a token).
struct AccountMethod {
  http::verb method;
  bool wants_token;
  std::function<HttpResponse(AccountState&, const HttpRequest&, const std::string& user)> answer;
};

// Wraps the methods of one route in the shared steps. The handler keeps its own reference to the
// state, so the state lives as long as the handler does. The list of methods must not be empty,
// and route must be the text that tests use as the key in forced_routes.
HttpHandler account_route(std::shared_ptr<AccountState> state, std::string route,
                          std::vector<AccountMethod> methods) {
  return [state, route, methods](const HttpRequest& request) -> HttpResponse {
    std::chrono::milliseconds delay{0};
    {
      // The lock covers just the read of the delay and is released before the sleep, so a slow
      // route does not block the others or the test. The request is recorded after the sleep, so
      // it does not show up in the state until then.
      std::lock_guard lock(state->mutex);
      if (auto forced = state->forced_routes.find(route); forced != state->forced_routes.end()) {
        delay = forced->second.delay;
      }
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(state->mutex);
    const auto method = std::find_if(methods.begin(), methods.end(), [&](const auto& m) {
      return m.method == request.method();
    });
    // For an unlisted method, the first listed one is passed on. It differs from the request's, so
    // account_refusal is sure to return, at the latest with 405, and the end iterator is not used
    // below. A DELETE on "/contacts" is compared with GET this way.
    const http::verb wanted = method == methods.end() ? methods.front().method : method->method;
    const bool wants_token = method == methods.end() ? false : method->wants_token;
    if (auto refusal = account_refusal(*state, request, wanted, wants_token, route)) {
      return std::move(*refusal);
    }
    // The token was checked by account_refusal under this same lock, so the user is still there to
    // dereference.
    const std::string user = wants_token ? *bearer_user(*state, request) : std::string();
    return method->answer(*state, request, user);
  };
}

// The id is called "id" here, while a registration sends it as "device_id".
nlohmann::json device_json(const AccountDevice& device) {
  return {{"id", device.id},
          {"display_name", device.display_name},
          {"platform", device.platform},
          {"public_key", device.public_key},
          {"app", device.app}};
}

nlohmann::json contacts_json_of(const AccountState& state, const std::string& user) {
  // The test's own JSON replaces the list for every user, whatever its shape, so a client can be
  // given entries the state could not hold.
  if (state.contacts_json) return nlohmann::json::parse(*state.contacts_json, nullptr, false);
  auto list = nlohmann::json::array();
  if (auto contacts = state.contacts.find(user); contacts != state.contacts.end()) {
    for (const auto& contact : contacts->second) {
      list.push_back({{"contact_user_id", contact.contact_user_id},
                      {"email", contact.email},
                      {"auto_trust", contact.auto_trust}});
    }
  }
  return list;
}

// The third segment of "/a/b/{id}" paths.
std::string path_id(const HttpRequest& request) {
  const auto segments = path_segments(request_path(request));
  // The leading slash makes an empty segment 0, so in "/auth/devices/d1" the id is at index 3. A
  // shorter path gives an empty id.
  return segments.size() >= 4 ? segments[3] : std::string();
}

// The second segment of "/contacts/{id}".
std::string contact_path_id(const HttpRequest& request) {
  const auto segments = path_segments(request_path(request));
  // Here the id is at index 2, after the empty segment and "contacts".
  return segments.size() >= 3 ? segments[2] : std::string();
}

// Serves both registration and login, which differ in how the user record is found and end in the
// same token answer. A device_id must be present as a string, but its value is not used.
HttpResponse credentials_answer(AccountState& state, const HttpRequest& request, bool create) {
  const auto body = nlohmann::json::parse(request.body(), nullptr, false);
  const auto email = body_string(body, "email");
  const auto password = body_string(body, "password");
  if (!email || !password || !body_string(body, "device_id")) {
    return bad_request(request, "device_id, email and password required");
  }
  auto known = state.users.find(*email);
  if (create) {
    if (known != state.users.end()) {
      return http_json_response(request, 409, R"({"message":"email already registered"})");
    }
    // The iterator now points at the new user, so the code below works alike for both cases.
    known = state.users.emplace(*email, AccountUser{random_uuid_text(), *email, *password}).first;
  } else if (known == state.users.end() || known->second.password != *password) {
    // An unknown email and a wrong password get the same answer.
    return unauthorized(request, "invalid credentials");
  }
  auto answer = issue_tokens(state, known->second.user_id);
  answer["user_id"] = known->second.user_id;
  return http_json_response(request, 200, answer.dump());
}

}  // namespace

// Gives a test a signed-in user without a login: the returned refresh token can be exchanged at
// "/auth/refresh" for an access token. The user is stored as given and is not looked up among the
// known users.
std::string AccountState::add_session(const std::string& user) {
  std::lock_guard lock(mutex);
  auto token = new_token(*this, "refresh");
  refresh_tokens[token] = user;
  return token;
}

// For an email that is already known, emplace changes nothing: the first password stays and the
// first user's id is returned.
std::string AccountState::add_user(const std::string& email, const std::string& password) {
  std::lock_guard lock(mutex);
  auto user = users.emplace(email, AccountUser{random_uuid_text(), email, password}).first;
  return user->second.user_id;
}

std::vector<RecordedRequest> AccountState::requests_to(const std::string& method,
                                                       const std::string& path) {
  std::lock_guard lock(mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests) {
    if (request.method == method && request.target.substr(0, request.target.find('?')) == path) {
      out.push_back(request);
    }
  }
  return out;
}

// Builds three base64url parts joined by dots, so a client can read the payload as it would a real
// token's. The last part is encoded text, for serial 5 "signature-5", and not a computed
// signature.
std::string jwt_shaped_token(std::int64_t exp, const std::string& user, std::uint64_t serial) {
  const auto payload = nlohmann::json{{"exp", exp}, {"sub", user}, {"jti", serial}}.dump();
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload) + "." +
         base64url(fmt::format("signature-{}", serial));
}

// Expects a header of the form device id, colon, base64 signature, and checks the signature
// against the challenges in the state. Once libsodium is ready, each request leaves one
// observation, including those answered 401, so a test can tell a failed attempt from none.
HttpHandler net_observe_route(std::shared_ptr<NetObserveState> state) {
  return [state](const HttpRequest& request) -> HttpResponse {
    // libsodium must be initialized before its other calls. Repeating this is harmless: it returns
    // 1 when already done, and a negative value means failure.
    if (sodium_init() < 0) return status_only(request, 500);
    std::lock_guard lock(state->mutex);
    state->requests.push_back(record_of(request));
    NetObservation observation;
    observation.remote_address = state->requests.back().remote_address;
    const auto header = request.find("X-Veltrino-Net");
    if (request.method() != http::verb::get || header == request.end()) {
      state->observations.push_back(observation);
      return status_only(request, 401);
    }
    const std::string value(header->value());
    const auto colon = value.find(':');
    // Without a colon the whole value becomes the device id and there is no signature, so the
    // observation stays unverified but still names what was sent.
    observation.device_id = value.substr(0, colon);
    const auto key = state->device_keys.find(observation.device_id);
    const auto signature =
        colon == std::string::npos ? std::nullopt : base64_decoded(value.substr(colon + 1));
    if (key != state->device_keys.end() && signature) {
      // The challenges are tried in order and the first that verifies is noted, so a test can see
      // whether the device signed an older or a newer one.
      for (std::size_t i = 0; i < state->challenges.size(); ++i) {
        if (signature_verifies(key->second, *signature, state->challenges[i])) {
          observation.challenge_index = i;
          observation.verified = true;
          break;
        }
      }
    }
    state->observations.push_back(observation);
    // The status chosen by the test applies to verified requests; the others get 401.
    return status_only(request, observation.verified ? state->verified_status : 401);
  };
}

HttpHandler auth_refresh_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/auth/refresh",
      {{http::verb::post, false,
        [](AccountState& state, const HttpRequest& request, const std::string&) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          const auto token = body_string(body, "refresh_token");
          if (!token) return bad_request(request, "refresh_token required");
          const auto known = state.refresh_tokens.find(*token);
          if (known == state.refresh_tokens.end()) {
            return unauthorized(request, "invalid refresh token");
          }
          // The user is copied out first, because erasing the entry ends the life of the string it
          // refers to. Erasing makes a refresh token good for one use: sending it again gets 401,
          // and the client must go on with the new one.
          const std::string user = known->second;
          state.refresh_tokens.erase(known);
          return http_json_response(request, 200, issue_tokens(state, user).dump());
        }}});
}

HttpHandler contacts_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/contacts",
      {{http::verb::get, true,
        [](AccountState& state, const HttpRequest& request, const std::string& user) {
          return http_json_response(
              request, 200, nlohmann::json{{"contacts", contacts_json_of(state, user)}}.dump());
        }},
       {http::verb::post, true,
        [](AccountState& state, const HttpRequest& request, const std::string& user) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          const auto id = body_string(body, "contact_user_id");
          if (!id) return bad_request(request, "contact_user_id required");
          // A contact has to be a known user, whose email is copied into the entry.
          const auto* contact = user_by_id(state, *id);
          if (!contact) return http_json_response(request, 404, R"({"message":"user not found"})");
          auto& list = state.contacts[user];
          // Adding the same contact again leaves the list as it is, including its auto_trust, and
          // still answers 201.
          if (std::none_of(list.begin(), list.end(),
                           [&](const auto& c) { return c.contact_user_id == *id; })) {
            list.push_back(AccountContact{*id, contact->email, false});
          }
          return http_json_response(request, 201, R"({"created":true})");
        }}});
}

HttpHandler contact_route(std::shared_ptr<AccountState> state) {
  // Indexing creates an empty list for a user without contacts, so the result can be compared with
  // that list's end. Handlers must make that comparison before anything changes the list.
  auto find_contact = [](AccountState& state, const std::string& user, const std::string& id) {
    auto& list = state.contacts[user];
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& c) { return c.contact_user_id == id; });
  };
  return account_route(
      state, "/contacts/*",
      {{http::verb::put, true,
        [find_contact](AccountState& state, const HttpRequest& request, const std::string& user) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          // The value must be a JSON boolean; the string "true" gets 400. This check precedes the
          // lookup, so a bad body for an unknown contact gets 400 and not 404.
          if (!body.is_object() || !body.contains("auto_trust") || !body["auto_trust"].is_boolean()) {
            return bad_request(request, "auto_trust required");
          }
          auto contact = find_contact(state, user, contact_path_id(request));
          if (contact == state.contacts[user].end()) {
            return http_json_response(request, 404, R"({"message":"contact not found"})");
          }
          contact->auto_trust = body["auto_trust"].get<bool>();
          return http_json_response(request, 200, R"({"updated":true})");
        }},
       {http::verb::delete_, true,
        [find_contact](AccountState& state, const HttpRequest& request, const std::string& user) {
          auto contact = find_contact(state, user, contact_path_id(request));
          if (contact == state.contacts[user].end()) {
            return http_json_response(request, 404, R"({"message":"contact not found"})");
          }
          state.contacts[user].erase(contact);
          return status_only(request, 204);
        }}});
}

// The email must equal the stored one exactly, including case, after form decoding. A missing
// parameter and an unknown email both get 404.
HttpHandler contact_search_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/contacts/search",
      {{http::verb::get, true,
        [](AccountState& state, const HttpRequest& request, const std::string&) {
          const auto email = query_value(request, "email");
          const auto found = email ? state.users.find(*email) : state.users.end();
          if (found == state.users.end()) {
            return http_json_response(request, 404, R"({"message":"user not found"})");
          }
          return http_json_response(
              request, 200,
              nlohmann::json{{"user_id", found->second.user_id}, {"email", found->first}}.dump());
        }}});
}

// Looks up the key in the owners recorded by device registration or set by the test. The token
// must be known, but its user need not be the owner.
HttpHandler resolve_owner_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/auth/devices/resolve-owner",
      {{http::verb::post, true,
        [](AccountState& state, const HttpRequest& request, const std::string&) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          const auto key = body_string(body, "public_key");
          if (!key) return bad_request(request, "public_key required");
          return owner_answer(request, state.key_owners, *key);
        }}});
}

HttpHandler device_owner_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/auth/devices/*",
      {{http::verb::get, true,
        [](AccountState& state, const HttpRequest& request, const std::string&) {
          return owner_answer(request, state.device_owners, path_id(request));
        }},
       {http::verb::delete_, true,
        [](AccountState& state, const HttpRequest& request, const std::string& user) {
          // The search covers the caller's own devices, so the id of another user's device gets
          // 404.
          auto& list = state.devices[user];
          const auto id = path_id(request);
          const auto device =
              std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.id == id; });
          if (device == list.end()) {
            return http_json_response(request, 404, R"({"message":"device not found"})");
          }
          list.erase(device);
          return status_only(request, 204);
        }}});
}

HttpHandler devices_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/auth/devices",
      {{http::verb::get, true,
        [](AccountState& state, const HttpRequest& request, const std::string& user) {
          auto list = nlohmann::json::array();
          for (const auto& device : state.devices[user]) list.push_back(device_json(device));
          return http_json_response(request, 200, nlohmann::json{{"devices", list}}.dump());
        }},
       {http::verb::post, true,
        [](AccountState& state, const HttpRequest& request, const std::string& user) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          AccountDevice device;
          // All five strings are required, and nothing in the state changes until each has been
          // read, so a rejected record leaves no trace beyond the recorded request.
          for (auto [name, member] :
               {std::pair{"id", &device.id}, std::pair{"display_name", &device.display_name},
                std::pair{"platform", &device.platform}, std::pair{"public_key", &device.public_key},
                std::pair{"app", &device.app}}) {
            const auto value = body_string(body, std::string_view(name) == "id" ? "device_id" : name);
            if (!value) return bad_request(request, "device record required");
            *member = *value;
          }
          auto& list = state.devices[user];
          // Registering an id again replaces the user's earlier record and moves it to the end of
          // the list.
          std::erase_if(list, [&](const auto& d) { return d.id == device.id; });
          list.push_back(device);
          // The owner lookups are answered from these maps; the latest registration of an id or
          // key decides its owner.
          state.device_owners[device.id] = user;
          state.key_owners[device.public_key] = user;
          return status_only(request, 204);
        }}});
}

// The flag picks both the path and the behaviour. Neither route wants a token, as this is where a
// client gets its first one.
HttpHandler credentials_route(std::shared_ptr<AccountState> state, bool create) {
  return account_route(
      state, create ? "/auth/register" : "/auth/login",
      {{http::verb::post, false,
        [create](AccountState& state, const HttpRequest& request, const std::string&) {
          return credentials_answer(state, request, create);
        }}});
}

HttpHandler logout_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/auth/logout",
      {{http::verb::post, false,
        [](AccountState& state, const HttpRequest& request, const std::string&) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          const auto token = body_string(body, "refresh_token");
          if (!token) return bad_request(request, "refresh_token required");
          // Erasing an unknown token does nothing, so logging out twice gets 204 both times.
          state.refresh_tokens.erase(*token);
          return status_only(request, 204);
        }}});
}

HttpHandler push_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/push/register",
      {{http::verb::post, true,
        [](AccountState& state, const HttpRequest& request, const std::string& user) {
          const auto body = nlohmann::json::parse(request.body(), nullptr, false);
          // Missing device_id and platform are stored as empty strings for the test to notice;
          // just the push token is required.
          PushRegistration registration{user, body_string(body, "device_id").value_or(""),
                                        body_string(body, "platform").value_or(""),
                                        body_string(body, "push_token").value_or("")};
          if (registration.push_token.empty()) return bad_request(request, "push_token required");
          state.push_registrations.push_back(std::move(registration));
          return status_only(request, 204);
        }}});
}

HttpHandler diag_route(std::shared_ptr<AccountState> state) {
  return account_route(
      state, "/diag",
      {{http::verb::post, false,
        [](AccountState& state, const HttpRequest& request, const std::string&) {
          // The body is kept as received, without parsing. The id counts the uploads including
          // this one, so the first is "report-1".
          state.diag_uploads.push_back(request.body());
          return http_json_response(
              request, 200,
              nlohmann::json{{"report_id", fmt::format("report-{}", state.diag_uploads.size())}}
                  .dump());
        }}});
}

// Answers a POST with an empty object and keeps nothing itself; the test finds the body among the
// requests that account_route records.
HttpHandler report_sink_route(std::shared_ptr<AccountState> state) {
  return account_route(state, "/reports/*",
                       {{http::verb::post, false, [](AccountState&, const HttpRequest& request, const std::string&) {
                           return http_json_response(request, 200, "{}");
                         }}});
}

// Each key must equal the route text that the handler passes to account_route: requests are
// dispatched by the key, while forced answers and delays are found by the inner text.
HttpHandler account_service_routes(std::shared_ptr<AccountState> state) {
  return http_routes({
      {"/auth/register", credentials_route(state, true)},
      {"/auth/login", credentials_route(state, false)},
      {"/auth/logout", logout_route(state)},
      {"/auth/refresh", auth_refresh_route(state)},
      {"/auth/devices", devices_route(state)},
      {"/auth/devices/resolve-owner", resolve_owner_route(state)},
      {"/auth/devices/*", device_owner_route(state)},
      {"/contacts", contacts_route(state)},
      {"/contacts/search", contact_search_route(state)},
      {"/contacts/*", contact_route(state)},
      {"/push/register", push_route(state)},
      {"/diag", diag_route(state)},
      {"/reports/*", report_sink_route(state)},
  });
}

HttpHandler http_routes(std::map<std::string, HttpHandler> routes) {
  return [routes = std::move(routes)](const HttpRequest& request) -> HttpResponse {
    const std::string path = request_path(request);
    auto route = routes.find(path);
    if (route == routes.end()) {
      route = std::find_if(routes.begin(), routes.end(),
                           [&](const auto& entry) { return path_matches(entry.first, path); });
    }
    if (route == routes.end()) {
      // No route's handler runs here, so an unknown path does not appear among the recorded
      // requests.
      return http_json_response(request, 404, R"({"message":"no such route"})");
    }
    return route->second(request);
  };
}

}  // namespace orb::test
