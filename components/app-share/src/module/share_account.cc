/*
 * Gives the share module its account calls behind the ShareAccount interface. The implementation
 * asks a callback for the runtime on each call and keeps none itself, so it can be built before
 * there is a runtime and gives an empty answer when there is none. A caller first gets a token
 * from access_token and passes it to one of the two owner lookups, whose replies are sorted into
 * an owner, no owner or an error.
 */
#include "orb/share/module/share_account.h"

#include "orb/runtime/runtime.h"
#include "orb/runtime/session_refresh.h"

namespace orb::share {
namespace {

class RuntimeShareAccount final : public ShareAccount {
 public:
  explicit RuntimeShareAccount(std::function<std::shared_ptr<runtime::Runtime>()> runtime)
      : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    // Kept in a local, so that the runtime stays alive across the await below.
    auto runtime = runtime_();
    if (!runtime) co_return std::nullopt;
    auto token = co_await runtime::refresh_session_tokens(runtime);
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
  }

  boost::asio::awaitable<OwnerLookup> resolve_owner(std::string access_token,
                                                    mesh::PeerKey public_key) override {
    auto runtime = runtime_();
    // A missing runtime reads as no owner and not as an error.
    if (!runtime) co_return std::nullopt;
    co_return owner_lookup_from(co_await account::account_resolve_key_owner(
        runtime->account, std::move(access_token), public_key));
  }

  boost::asio::awaitable<OwnerLookup> device_owner(std::string access_token,
                                                   proto::Uuid device_id) override {
    auto runtime = runtime_();
    if (!runtime) co_return std::nullopt;
    co_return owner_lookup_from(co_await account::account_device_owner(
        runtime->account, std::move(access_token), device_id));
  }

 private:
  const std::function<std::shared_ptr<runtime::Runtime>()> runtime_;
};

}  // namespace

std::shared_ptr<ShareAccount> share_runtime_account(
    std::function<std::shared_ptr<runtime::Runtime>()> runtime) {
  return std::make_shared<RuntimeShareAccount>(std::move(runtime));
}

// A 404 from the server is an answer and not a failure: it becomes the empty optional, meaning no
// owner. Any other error, such as a 500 or one of another kind, is passed on unchanged for the
// caller to log or drop.
OwnerLookup owner_lookup_from(tl::expected<account::DeviceOwnerBody, account::AccountError> reply) {
  if (reply) return reply->user_id;
  if (reply.error().kind == account::AccountError::Kind::Server && reply.error().status == 404) {
    return std::nullopt;
  }
  return tl::unexpected(std::move(reply.error()));
}

}  // namespace orb::share
