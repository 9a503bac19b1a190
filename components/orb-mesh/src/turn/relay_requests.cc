// Requests on a running allocation: CreatePermission, ChannelBind and Refresh, answered
// through the relay socket's demultiplexer.
#include <algorithm>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/turn/relay_socket.h"
#include "orb/mesh/turn/turn_stream_transaction.h"
#include "orb/mesh/turn/turn_transaction.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/stun/turn_messages.h"

namespace orb::mesh {
namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kRefreshSuccess = 0x0104;
constexpr std::uint16_t kStaleNonce = 438;

using Answer = tl::expected<stun::StunMessage, RelayError>;

SocketAddress mesh_address(const RelayPeer& peer) { return SocketAddress{peer.address(), peer.port()}; }

// Once the slot is gone, a late answer to this transaction finds nobody waiting and turn_demux
// drops it.
void forget(RelayShared& shared, const stun::TransactionId& id) {
  std::lock_guard lock(shared.pending_mutex);
  shared.pending.erase(id);
}

// One datagram to the relay server; a socket that would block is waited for.
asio::awaitable<std::error_code> send_to_server(RelayShared& shared, std::span<const std::uint8_t> bytes) {
  // Sends a batch of one, so the count is 0 or 1: 0 means the socket would block, and the same
  // datagram is offered again once it is writable.
  for (;;) {
    const DatagramOut out{shared.server, bytes};
    auto sent = shared.udp->send_batch(std::span<const DatagramOut>(&out, 1));
    if (!sent) co_return sent.error();
    if (*sent == 1) co_return std::error_code{};
    if (const auto waited = co_await shared.udp->wait_writable()) co_return waited;
  }
}

}  // namespace

// Sends one request and waits for the answer with its transaction id. The slot left in pending is
// filled by turn_demux on the reader's side, or dropped when the reader ends. An answer of any
// type counts as success here, so judging an error response is left to the caller.
asio::awaitable<Answer> turn_relay_request(std::shared_ptr<RelayShared> shared,
                                           std::vector<std::uint8_t> request,
                                           RelayRequestKind kind) {
  // The id is copied out of the header below, so a shorter request would be read past its end.
  if (request.size() < stun::kHeaderSize) co_return tl::unexpected(RelayError::malformed(kind));
  stun::TransactionId id{};
  // Bytes 8 to 19 of a STUN header are the transaction id. Retransmissions send the same bytes, so
  // an answer to an earlier copy still matches while a later attempt waits.
  std::copy(request.begin() + 8, request.begin() + 20, id.begin());
  const bool udp = shared->carrier == RelayCarrierKind::Udp;
  // A datagram can be lost and is sent again; a stream delivers in order or fails, so there the
  // request goes out once with its own wait.
  const int attempts = udp ? kTurnTransactionAttempts : 1;
  const rt::Clock::duration wait = udp ? rt::Clock::duration(kTurnAttemptWait)
                                       : rt::Clock::duration(kTurnStreamWait);
  const auto name = relay_request_name(kind);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt needs a new pair, since a timeout erases the old sender. It is registered
    // before the send so that a quick answer already finds its slot.
    auto channel = rt::oneshot<stun::StunMessage>();
    auto answer = std::move(channel.second);
    {
      // Once the reader has ended no answer can come: a request then fails at once, as
      // the ones that were waiting did.
      std::lock_guard lock(shared->pending_mutex);
      if (shared->reader_ended) co_return tl::unexpected(RelayError::socket_gone());
      shared->pending.insert_or_assign(id, std::move(channel.first));
    }
    if (udp) {
      if (const auto failed = co_await send_to_server(*shared, request)) {
        forget(*shared, id);
        co_return tl::unexpected(RelayError::send(failed));
      }
    } else {
      auto queued = co_await shared->writer->send(request);
      if (!queued) {
        forget(*shared, id);
        co_return tl::unexpected(RelayError::socket_gone());
      }
    }
    auto outcome = co_await rt::select_biased(answer.recv(), shared->clock->sleep_for(wait));
    if (outcome.index() == 0) {
      auto& received = std::get<0>(outcome);
      // No value means the sender was dropped unanswered, as ReaderEnd does with all waiting
      // slots.
      if (!received) co_return tl::unexpected(RelayError::socket_gone());
      co_return std::move(*received);
    }
    forget(*shared, id);
    if (attempt + 1 == attempts) {
      log::warn(kTurnSocketLogTarget, "relay request timed out; giving up", {{"request", name}});
      co_return tl::unexpected(RelayError::timeout(kind));
    }
    log::warn(kTurnSocketLogTarget, "relay request timed out; retransmitting",
              {{"attempt", attempt}, {"request", name}});
  }
  co_return tl::unexpected(RelayError::timeout(kind));
}

// Builds the request from the current credentials, sends it, and repeats it once if the relay
// answers that the nonce is stale. The builder runs again for the repeat, so the second request
// carries the new nonce. auth_mutex covers building and updating but is released before each wait,
// because several requests can run side by side in a refresh cycle.
asio::awaitable<Answer> turn_request_with_nonce_retry(std::shared_ptr<RelayShared> shared,
                                                      RelayRequestKind kind,
                                                      std::uint16_t success_type,
                                                      RelayRequestBuilder build) {
  bool repeated = false;
  for (;;) {
    std::vector<std::uint8_t> request;
    {
      std::lock_guard lock(shared->auth_mutex);
      request = build(shared->auth);
    }
    auto answer = co_await turn_relay_request(shared, std::move(request), kind);
    if (!answer) co_return tl::unexpected(answer.error());
    if (answer->message_type == success_type) co_return std::move(*answer);
    // A stale answer without a nonce gives nothing to repeat with, and a second stale answer is
    // not followed by a third request; both end as a refusal.
    if (!repeated && answer->error_code == kStaleNonce && answer->nonce) {
      log::debug(kTurnSocketLogTarget, "the relay rotated our nonce; repeating the request",
                 {{"request", relay_request_name(kind)}});
      {
        std::lock_guard lock(shared->auth_mutex);
        stun::turn_auth_set_nonce(shared->auth, *answer->nonce);
      }
      repeated = true;
      continue;
    }
    // Any answer other than the expected success type lands here, with code 0 when it carried
    // none.
    co_return tl::unexpected(RelayError::refused(kind, answer->error_code.value_or(0)));
  }
}

// Does not touch the permitted set. turn_create_permission adds the peer after a grant, while the
// refresh cycle calls this directly for peers it already tracks.
asio::awaitable<Answer> turn_create_permission_with_retry(std::shared_ptr<RelayShared> shared,
                                                          RelayPeer peer) {
  co_return co_await turn_request_with_nonce_retry(
      std::move(shared), RelayRequestKind::CreatePermission, stun::kCreatePermissionSuccess,
      [peer](const stun::TurnAllocationAuth& auth) {
        return stun::turn_create_permission_build(auth, peer);
      });
}

// Serves the first binding and its renewals alike: renewing sends the same peer and number again.
// The channel table is left to the caller.
asio::awaitable<Answer> turn_channel_bind_request(std::shared_ptr<RelayShared> shared,
                                                  RelayPeer peer, std::uint16_t number) {
  co_return co_await turn_request_with_nonce_retry(
      std::move(shared), RelayRequestKind::ChannelBind, stun::kChannelBindSuccess,
      [peer, number](const stun::TurnAllocationAuth& auth) {
        return stun::turn_channel_bind_build(auth, peer, number);
      });
}

asio::awaitable<Answer> turn_refresh_send(std::shared_ptr<RelayShared> shared) {
  co_return co_await turn_request_with_nonce_retry(
      std::move(shared), RelayRequestKind::Refresh, kRefreshSuccess,
      [](const stun::TurnAllocationAuth& auth) { return stun::turn_refresh_request_build(auth); });
}

asio::awaitable<tl::expected<void, RelayError>> turn_create_permission(
    std::shared_ptr<RelayShared> shared, RelayPeer peer) {
  auto granted = co_await turn_create_permission_with_retry(shared, peer);
  if (!granted) co_return tl::unexpected(granted.error());
  {
    // Recorded only after the grant, because turn_peer_carried treats membership as proof that no
    // request is needed.
    std::lock_guard lock(shared->permitted_mutex);
    shared->permitted.insert(peer);
  }
  log::trace(kTurnSocketLogTarget, "relay permission created",
             {{"peer", relay_peer_text(peer)}, {"relayed", relay_peer_text(shared->relayed)}});
  co_return tl::expected<void, RelayError>{};
}

// Makes the relay carry a peer, by channel if it can and by bare permission otherwise. It reserves
// a number, asks the relay to bind it, and confirms it in the table only on success. Having no
// free number or being refused leads to a permission; any other failure is returned to the caller.
asio::awaitable<tl::expected<void, RelayError>> turn_bind_channel_or_permit(
    std::shared_ptr<RelayShared> shared, RelayPeer peer) {
  // Checked first, so a peer of the wrong address family uses up neither a channel number nor a
  // request.
  if (peer.address().is_v4() != shared->relayed.address().is_v4()) {
    co_return tl::unexpected(
        RelayError::family_mismatch(mesh_address(shared->relayed), mesh_address(peer)));
  }
  if (turn_peer_carried(*shared, peer)) {
    log::trace(kTurnSocketLogTarget, "the relay already carries this peer; no new request",
               {{"peer", relay_peer_text(peer)}, {"relayed", relay_peer_text(shared->relayed)}});
    co_return tl::expected<void, RelayError>{};
  }
  std::optional<std::uint16_t> number;
  {
    // The number is reserved under the lock, which is released before the request is awaited. A
    // second call for the same peer meanwhile gets the same number, not another one.
    std::lock_guard lock(shared->channels_mutex);
    number = turn_channel_number_assign(shared->channels, peer, shared->clock->now());
  }
  if (!number) {
    log::warn(kTurnSocketLogTarget,
              "no channel number is free; authorising this peer with a bare permission",
              {{"peer", relay_peer_text(peer)}, {"relayed", relay_peer_text(shared->relayed)}});
    co_return co_await turn_create_permission(shared, peer);
  }
  auto bound = co_await turn_channel_bind_request(shared, peer, *number);
  if (bound) {
    {
      std::lock_guard lock(shared->channels_mutex);
      turn_channel_table_insert(shared->channels, peer, *number);
    }
    {
      // The binding renews the relay's permission for the peer from now on.
      std::lock_guard lock(shared->permitted_mutex);
      shared->permitted.erase(peer);
    }
    log::trace(kTurnSocketLogTarget, "relay channel bound",
               {{"peer", relay_peer_text(peer)},
                {"channel", *number},
                {"relayed", relay_peer_text(shared->relayed)}});
    co_return tl::expected<void, RelayError>{};
  }
  // The reservation stays in by_peer unconfirmed, so datagrams to this peer go as Send indications
  // under the permission.
  if (bound.error().kind == RelayErrorKind::Refused) {
    log::warn(kTurnSocketLogTarget,
              "the relay refused a channel binding; falling back to a permission",
              {{"peer", relay_peer_text(peer)}, {"code", bound.error().number}});
    co_return co_await turn_create_permission(shared, peer);
  }
  {
    // After a timeout the relay may have bound the number although its answer was lost. Retiring
    // it keeps it from other peers for the hold-off, and traffic on it can still bring the binding
    // back through turn_channel_resolve_inbound.
    std::lock_guard lock(shared->channels_mutex);
    turn_channel_retire(shared->channels, peer, shared->clock->now());
  }
  co_return tl::unexpected(bound.error());
}

// Renews the allocation and what hangs on it in one round: first it drops channels of peers not
// counted as carried, then it sends the refresh, the remaining bindings and the permissions
// together. Returns false only when the relay refuses the refresh itself, which ends refresh_task;
// other failures are logged and leave the next round to try again.
asio::awaitable<bool> turn_refresh_cycle(std::shared_ptr<RelayShared> shared) {
  const auto now = shared->clock->now();
  std::set<RelayPeer> carried;
  {
    std::lock_guard lock(shared->traffic_mutex);
    // Copied out so that each of the three locks is taken and released in turn, never one inside
    // another.
    carried = turn_traffic_carried(shared->traffic, now);
  }
  ChannelLapse lapse;
  {
    std::lock_guard lock(shared->channels_mutex);
    lapse = turn_channel_retire_idle(shared->channels, carried, now);
  }
  std::vector<RelayPeer> permissions;
  {
    std::lock_guard lock(shared->permitted_mutex);
    permissions = turn_permissions_keep(shared->permitted, carried);
  }
  if (lapse.retired != 0) {
    log::debug(kTurnSocketLogTarget,
               "letting channel bindings lapse for addresses that never carried traffic",
               {{"retired", lapse.retired}, {"relayed", relay_peer_text(shared->relayed)}});
  }

  const auto executor = co_await asio::this_coro::executor;
  using Request = decltype(asio::co_spawn(executor, turn_refresh_send(shared), asio::deferred));
  // The order is fixed, as results are found by position: 0 is the refresh, then the kept
  // channels, then the permissions. With 2 channels and 3 permissions, 1 and 2 are bindings and 3
  // to 5 permissions.
  std::vector<Request> requests;
  requests.push_back(asio::co_spawn(executor, turn_refresh_send(shared), asio::deferred));
  for (const auto& kept : lapse.kept) {
    requests.push_back(asio::co_spawn(
        executor, turn_channel_bind_request(shared, kept.first, kept.second), asio::deferred));
  }
  for (const auto& peer : permissions) {
    requests.push_back(
        asio::co_spawn(executor, turn_create_permission_with_retry(shared, peer), asio::deferred));
  }
  // Waits for every request, so one failure does not cancel the others.
  auto outcome = co_await asio::experimental::make_parallel_group(std::move(requests))
                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const auto& errors = std::get<1>(outcome);
  const auto& results = std::get<2>(outcome);
  // A coroutine that ended by exception counts as a lost socket; its result is not looked at.
  const auto failure = [&](std::size_t index) -> std::optional<RelayError> {
    if (errors[index]) return RelayError::socket_gone();
    if (!results[index]) return results[index].error();
    return std::nullopt;
  };

  if (const auto refresh = failure(0)) {
    if (refresh->kind == RelayErrorKind::Refused) {
      log::warn(kTurnSocketLogTarget, "the relay refused to refresh this allocation; it is gone",
                {{"code", refresh->number}, {"relayed", relay_peer_text(shared->relayed)}});
      // The channel and permission results no longer matter once the allocation itself is gone.
      shared->gone = true;
      co_return false;
    }
    log::warn(kTurnSocketLogTarget, "could not refresh the relay allocation",
              {{"error", refresh->display()}, {"relayed", relay_peer_text(shared->relayed)}});
  }
  for (std::size_t i = 0; i < lapse.kept.size(); ++i) {
    const auto renewal = failure(1 + i);
    if (!renewal) continue;
    const RelayPeer& peer = lapse.kept[i].first;
    // Without an answer the relay may still hold the binding, so it stays confirmed and is renewed
    // next round if its peer is still carried.
    if (renewal->kind != RelayErrorKind::Refused) {
      log::warn(kTurnSocketLogTarget, "could not renew a relay channel binding",
                {{"error", renewal->display()}, {"peer", relay_peer_text(peer)}});
      continue;
    }
    log::warn(kTurnSocketLogTarget,
              "the relay refused to renew a channel binding; falling back to a permission",
              {{"peer", relay_peer_text(peer)}, {"code", renewal->number}});
    {
      // From here wrap and send_udp choose Send indications for this peer, which need the
      // permission tracked just below.
      std::lock_guard lock(shared->channels_mutex);
      turn_channel_unconfirm(shared->channels, peer);
    }
    std::lock_guard lock(shared->permitted_mutex);
    shared->permitted.insert(peer);
  }
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    if (const auto renewal = failure(1 + lapse.kept.size() + i)) {
      log::warn(kTurnSocketLogTarget, "could not renew a relay permission",
                {{"error", renewal->display()}, {"peer", relay_peer_text(permissions[i])}});
    }
  }
  co_return true;
}

}  // namespace orb::mesh
