#include "support/test_http_routes.h"

#include <fmt/format.h>
#include <sodium.h>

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
    state->requests.push_back(record_of(request));
    if (auto forced = forced_answer(*state, request)) return std::move(*forced);
    if (request.method() != http::verb::post) return status_only(request, 405);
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
    state->requests.push_back(record_of(request));
    if (auto forced = forced_answer(*state, request)) return std::move(*forced);
    if (request.method() != http::verb::get) return status_only(request, 405);
    const auto authorization = request.find(http::field::authorization);
    constexpr std::string_view kBearer = "Bearer ";
    if (authorization == request.end() || !authorization->value().starts_with(kBearer) ||
        !state->access_tokens.contains(
            std::string(authorization->value().substr(kBearer.size())))) {
      return unauthorized(request, "invalid access token");
    }
    return http_json_response(request, 200, "{\"contacts\":" + state->contacts_json + "}");
  };
}

HttpHandler http_routes(std::map<std::string, HttpHandler> routes) {
  return [routes = std::move(routes)](const HttpRequest& request) -> HttpResponse {
    std::string_view target = request.target();
    const auto path = std::string(target.substr(0, target.find('?')));
    const auto route = routes.find(path);
    if (route == routes.end()) {
      return http_json_response(request, 404, R"({"message":"no such route"})");
    }
    return route->second(request);
  };
}

}  // namespace orb::test
