#include "orb/share/module/share_account.h"

#include "orb/mesh/discovery/discovered_device.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_writer.h"
#include "orb/runtime/runtime.h"
#include "orb/runtime/session_refresh.h"

namespace orb::share {
namespace {

class RuntimeShareAccount final : public ShareAccount {
 public:
  explicit RuntimeShareAccount(std::function<std::shared_ptr<runtime::Runtime>()> runtime)
      : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    auto runtime = runtime_();
    if (!runtime) co_return std::nullopt;
    auto token = co_await runtime::refresh_session_tokens(runtime);
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
  }

  boost::asio::awaitable<OwnerLookup> resolve_owner(std::string access_token,
                                                    mesh::PeerKey public_key) override {
    auto runtime = runtime_();
    if (!runtime) co_return tl::unexpected(account::account_client_unavailable());
    account::AccountExchange exchange{
        "POST", runtime->account.base_url() + std::string(kResolveOwnerPath),
        std::move(access_token), resolve_owner_request_body(public_key)};
    co_return co_await lookup(runtime->account, std::move(exchange));
  }

  boost::asio::awaitable<OwnerLookup> device_owner(std::string access_token,
                                                   proto::Uuid device_id) override {
    auto runtime = runtime_();
    if (!runtime) co_return tl::unexpected(account::account_client_unavailable());
    account::AccountExchange exchange{"GET",
                                      device_owner_url(runtime->account.base_url(), device_id),
                                      std::move(access_token), std::nullopt};
    co_return co_await lookup(runtime->account, std::move(exchange));
  }

 private:
  static boost::asio::awaitable<OwnerLookup> lookup(account::AccountClient client,
                                                    account::AccountExchange exchange) {
    auto reply = co_await account::account_exchange(std::move(client), std::move(exchange));
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    co_return owner_lookup_from_answer(static_cast<std::uint16_t>(reply->status), reply->body);
  }

  const std::function<std::shared_ptr<runtime::Runtime>()> runtime_;
};

}  // namespace

std::shared_ptr<ShareAccount> share_runtime_account(
    std::function<std::shared_ptr<runtime::Runtime>()> runtime) {
  return std::make_shared<RuntimeShareAccount>(std::move(runtime));
}

std::string resolve_owner_request_body(const mesh::PeerKey& public_key) {
  std::string body;
  proto::JsonWriter writer(body);
  writer.begin_object();
  writer.key("public_key");
  writer.string(mesh::base64_standard(public_key));
  writer.end_object();
  return body;
}

std::string device_owner_url(std::string_view base_url, const proto::Uuid& device_id) {
  std::string url(base_url);
  url.append("/auth/devices/");
  proto::uuid_append_text(url, device_id);
  url.append("/owner");
  return url;
}

OwnerLookup owner_lookup_from_answer(std::uint16_t status, std::string_view body) {
  if (status == 404) return std::nullopt;
  if (status < 200 || status > 299) {
    return tl::unexpected(account::AccountError::server(status, std::string(body)));
  }
  auto value = proto::parse_json_value(body);
  if (!value) {
    return tl::unexpected(
        account::AccountError::http("invalid owner answer: " + value.error().display()));
  }
  const proto::JsonValue* user_id = value->is_object() ? value->find("user_id") : nullptr;
  if (!user_id) {
    return tl::unexpected(account::AccountError::http("invalid owner answer: no user_id"));
  }
  if (user_id->is_null()) return std::nullopt;
  const std::string* text = user_id->as_string();
  if (!text) {
    return tl::unexpected(account::AccountError::http("invalid owner answer: user_id is not text"));
  }
  auto owner = proto::uuid_parse(*text);
  if (!owner) {
    return tl::unexpected(account::AccountError::http("invalid owner answer: " + owner.error()));
  }
  return *owner;
}

}  // namespace orb::share
