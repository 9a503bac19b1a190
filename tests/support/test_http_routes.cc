#include "support/test_http_routes.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <nlohmann/json.hpp>

#include "orb/crypto/labels.h"

namespace orb::test {
namespace {

namespace http = boost::beast::http;

RecordedRequest record_of(const HttpRequest& request) {
  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  recorded.body = request.body();
  for (const auto& field : request) {
    recorded.headers[boost::algorithm::to_lower_copy(std::string(field.name_string()))] =
        std::string(field.value());
  }
  if (auto remote = request.find(kRemoteAddressField); remote != request.end()) {
    recorded.remote_address = std::string(remote->value());
  }
  return recorded;
}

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
  if (key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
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

// The forced answer of a misbehaving account route, when one is set.
std::optional<HttpResponse> forced_answer(const AccountState& state, const HttpRequest& request) {
  if (state.forced_status) {
    return http_json_response(request, *state.forced_status, state.forced_body.value_or(""));
  }
  if (state.forced_body) return http_json_response(request, 200, *state.forced_body);
  return std::nullopt;
}

// Whether the request carries "authorization: Bearer {a token the state issued}".
bool bearer_issued(const AccountState& state, const HttpRequest& request) {
  const auto authorization = request.find(http::field::authorization);
  constexpr std::string_view kBearer = "Bearer ";
  return authorization != request.end() && authorization->value().starts_with(kBearer) &&
         state.access_tokens.contains(std::string(authorization->value().substr(kBearer.size())));
}

// What every account route does first, under the state's lock: records the request and
// answers a forced answer, another method than `method` (405) or, where the route wants
// one, a missing or unknown access token (401). None when the route answers itself.
std::optional<HttpResponse> account_refusal(AccountState& state, const HttpRequest& request,
                                            http::verb method, bool wants_token) {
  state.requests.push_back(record_of(request));
  if (auto forced = forced_answer(state, request)) return forced;
  if (request.method() != method) return status_only(request, 405);
  if (wants_token && !bearer_issued(state, request)) {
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

std::string request_path(const HttpRequest& request) {
  std::string_view target = request.target();
  return std::string(target.substr(0, target.find('?')));
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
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
  if (route.find('*') == std::string_view::npos) return false;
  const auto want = path_segments(route);
  const auto have = path_segments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*" ? have[i].empty() : want[i] != have[i]) return false;
  }
  return true;
}

std::string new_token(AccountState& state, std::string_view kind) {
  return fmt::format("{}-{}-{:016x}", kind, ++state.issued, randombytes_random());
}

}  // namespace

std::string AccountState::add_session(const std::string& user) {
  std::lock_guard lock(mutex);
  auto token = new_token(*this, "refresh");
  refresh_tokens[token] = user;
  return token;
}

HttpHandler net_observe_route(std::shared_ptr<NetObserveState> state) {
  return [state](const HttpRequest& request) -> HttpResponse {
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
    observation.device_id = value.substr(0, colon);
    const auto key = state->device_keys.find(observation.device_id);
    const auto signature =
        colon == std::string::npos ? std::nullopt : base64_decoded(value.substr(colon + 1));
    if (key != state->device_keys.end() && signature) {
      for (std::size_t i = 0; i < state->challenges.size(); ++i) {
        if (signature_verifies(key->second, *signature, state->challenges[i])) {
          observation.challenge_index = i;
          observation.verified = true;
          break;
        }
      }
    }
    state->observations.push_back(observation);
    return status_only(request, observation.verified ? state->verified_status : 401);
  };
}

HttpHandler auth_refresh_route(std::shared_ptr<AccountState> state) {
  return [state](const HttpRequest& request) -> HttpResponse {
    std::lock_guard lock(state->mutex);
    if (auto refusal = account_refusal(*state, request, http::verb::post, false))
      return std::move(*refusal);
    const auto body = nlohmann::json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("refresh_token") ||
        !body["refresh_token"].is_string()) {
      return http_json_response(request, 400, R"({"message":"refresh_token required"})");
    }
    const auto known = state->refresh_tokens.find(body["refresh_token"].get<std::string>());
    if (known == state->refresh_tokens.end()) return unauthorized(request, "invalid refresh token");
    const std::string user = known->second;
    state->refresh_tokens.erase(known);
    const auto access = new_token(*state, "access");
    const auto refresh = new_token(*state, "refresh");
    state->access_tokens[access] = user;
    state->refresh_tokens[refresh] = user;
    return http_json_response(
        request, 200, nlohmann::json{{"access_token", access}, {"refresh_token", refresh}}.dump());
  };
}

HttpHandler contacts_route(std::shared_ptr<AccountState> state) {
  return [state](const HttpRequest& request) -> HttpResponse {
    std::lock_guard lock(state->mutex);
    if (auto refusal = account_refusal(*state, request, http::verb::get, true))
      return std::move(*refusal);
    return http_json_response(request, 200, "{\"contacts\":" + state->contacts_json + "}");
  };
}

HttpHandler resolve_owner_route(std::shared_ptr<AccountState> state) {
  return [state](const HttpRequest& request) -> HttpResponse {
    std::lock_guard lock(state->mutex);
    if (auto refusal = account_refusal(*state, request, http::verb::post, true))
      return std::move(*refusal);
    const auto body = nlohmann::json::parse(request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("public_key") || !body["public_key"].is_string()) {
      return http_json_response(request, 400, R"({"message":"public_key required"})");
    }
    return owner_answer(request, state->key_owners, body["public_key"].get<std::string>());
  };
}

HttpHandler device_owner_route(std::shared_ptr<AccountState> state) {
  return [state](const HttpRequest& request) -> HttpResponse {
    std::lock_guard lock(state->mutex);
    if (auto refusal = account_refusal(*state, request, http::verb::get, true))
      return std::move(*refusal);
    // "/auth/devices/{id}/owner"
    const auto segments = path_segments(request_path(request));
    return owner_answer(request, state->device_owners, segments.size() == 5 ? segments[3] : "");
  };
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
      return http_json_response(request, 404, R"({"message":"no such route"})");
    }
    return route->second(request);
  };
}

}  // namespace orb::test
