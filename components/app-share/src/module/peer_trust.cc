/*
 * Finds out who owns a peer, and uses that to suggest new contacts. resolve_peer_trust maps a
 * proven public key to an owner id, first through the pin in the local identity store and then
 * through the account, whose answer it pins for the next lookup. share_suggest_contact asks the
 * account who owns a sending device and emits an event, unless that owner is the signed-in user or
 * already a contact. Both end quietly without an access token, since an unknown owner is an
 * ordinary result here and not an error.
 */
#include "orb/share/module/peer_trust.h"

#include "orb/identity/pinned_keys.h"
#include "orb/log/log.h"
#include "orb/proto/ipc_event.h"
#include "orb/runtime/runtime.h"
#include "orb/share/store/history_writers.h"

namespace orb::share {
namespace {

// Called when a lookup gave no owner, so a result without an error here is the empty optional.
std::string lookup_text(const OwnerLookup& result) {
  if (!result) return result.error().display();
  return "no owner";
}

}  // namespace

boost::asio::awaitable<std::optional<proto::Uuid>> resolve_peer_trust(
    std::shared_ptr<runtime::Runtime> runtime, ShareAccount& account, mesh::PeerKey public_key) {
  auto pinned = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_pinned_key(store, public_key);
  });
  // The outer layer is the read of the store, the inner one the pin itself; if either is missing,
  // the account is asked.
  if (pinned && *pinned) {
    auto owner = proto::uuid_parse(**pinned);
    if (owner) {
      log::debug(kShareModuleLogTarget, "trust: proven key resolved via local pin",
                 {{"owner", proto::uuid_to_string(*owner)}});
      co_return *owner;
    }
    log::warn(kShareModuleLogTarget, "trust: pinned owner is not a valid UUID, ignoring pin",
              {{"error", owner.error()}});
  }

  auto token = co_await account.access_token();
  if (!token) co_return std::nullopt;
  OwnerLookup result = co_await account.resolve_owner(std::move(*token), public_key);
  if (!result || !*result) {
    log::debug(kShareModuleLogTarget, "trust: proven key did not resolve to an owner",
               {{"result", lookup_text(result)}});
    co_return std::nullopt;
  }

  const proto::Uuid owner = **result;
  auto stored = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_pin_key(store, public_key, proto::uuid_to_string(owner),
                                            std::nullopt);
  });
  // A pin that cannot be written does not change the answer: the owner is returned all the same.
  if (!stored) {
    log::warn(kShareModuleLogTarget, "trust: failed to pin proven key (TOFU)",
              {{"error", stored.error().display()}});
  }
  co_return owner;
}

boost::asio::awaitable<void> share_suggest_contact(std::shared_ptr<runtime::Runtime> runtime,
                                                   ShareAccount& account,
                                                   proto::Uuid sender_device_id,
                                                   std::string sender_name) {
  auto token = co_await account.access_token();
  if (!token) co_return;
  OwnerLookup result = co_await account.device_owner(std::move(*token), sender_device_id);
  if (!result || !*result) co_return;
  const proto::Uuid owner = **result;
  {
    // The braces drop the session lock before the contacts cache is awaited, so the two are not
    // held together.
    auto session = co_await runtime->session.lock();
    if (*session && (*session)->user_id == owner) co_return;
  }
  {
    auto contacts = co_await runtime->contacts_cache.read();
    if (contacts->contains(owner)) co_return;
  }
  (void)runtime->events.send(proto::ipc_event::SuggestContact{owner, std::move(sender_name)});
}

}  // namespace orb::share
