/*
 * Carries one pairing attempt from the key exchange to the stored record. pake_exchange sets up
 * the channel and runs the initiator as side A or the responder as side B; the messages go
 * pake_commit, pake_b, pake_a, pake_conf. Either side ends with words for the users to compare,
 * and confirm_words then trades pake_verdict messages and records the peer if both users agreed.
 * The local user's answer comes in through the runtime's pending_confirmations, keyed by peer
 * device and marked with an attempt number.
 */
#include "orb/pairing/pake_exchange.h"

#include <atomic>
#include <optional>
#include <span>
#include <variant>

#include "orb/crypto/pake.h"
#include "orb/crypto/sas_words.h"
#include "orb/pairing/pairing_channel.h"
#include "orb/pairing/pairing_record.h"
#include "orb/proto/ipc_event.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/rt/oneshot.h"
#include "orb/runtime/runtime.h"

namespace orb::pairing {
namespace {

namespace asio = boost::asio;
using proto::JsonValue;
using Result = tl::expected<void, PairingError>;

// Tells two attempts with one peer apart in the pending word confirmations.
std::atomic<std::uint64_t> next_attempt{1};

JsonValue message_of(std::string_view type, JsonValue::Object members = {}) {
  members.emplace("type", std::string(type));
  return JsonValue(std::move(members));
}

// The peer's answer to the words: true, false, or Refused for anything else.
tl::expected<bool, PairingError> verdict_of(const JsonValue& message) {
  const auto* type = message.find("type");
  const auto* text = type == nullptr ? nullptr : type->as_string();
  const auto* match = message.find("match");
  const auto* flag = match == nullptr ? nullptr : match->as_bool();
  if (text == nullptr || *text != "pake_verdict" || flag == nullptr) {
    return tl::unexpected(PairingError::refused());
  }
  return *flag;
}

// The user's answer until the deadline; a passed deadline or a dropped sender is "no".
// The answer is kept in `out` too, so a select that picks the other branch loses nothing.
asio::awaitable<bool> await_answer(rt::OneshotReceiver<bool>& reply, rt::Clock& clock,
                                   rt::Clock::time_point deadline, std::optional<bool>& out) {
  auto received = co_await rt::run_until(clock, std::optional(deadline), reply.recv());
  // The outer layer is empty when the deadline passed and the inner one when the sender was
  // dropped; only a value inside both is a real answer.
  out = received && *received ? **received : false;
  co_return *out;
}

// The peer's verdict, kept in `out` like the answer above.
asio::awaitable<bool> await_verdict(PairingChannel& channel,
                                    std::optional<tl::expected<bool, PairingError>>& out) {
  auto next = co_await pairing_next_message(channel);
  if (!next) {
    out = tl::unexpected(next.error());
  } else {
    out = verdict_of(*next);
  }
  // The returned value carries nothing and only completes the branch; the verdict or the error is
  // read from `out`.
  co_return true;
}

// Takes the attempt's own entry out of the pending word confirmations; a later attempt
// with the same peer keeps its entry.
asio::awaitable<void> remove_confirmation(runtime::Runtime& runtime, const proto::Uuid& peer,
                                          std::uint64_t attempt) {
  auto confirmations = co_await runtime.pending_confirmations.write();
  auto found = confirmations->find(peer);
  // If attempt 5 has replaced the entry of attempt 4, the cleanup of attempt 4 finds a 5 here and
  // leaves it alone. An entry that is already gone is fine too.
  if (found != confirmations->end() && found->second.attempt == attempt) confirmations->erase(found);
}

// Shows the words and waits, under one deadline, for this user's answer and the peer's
// verdict; records the pairing once both said yes.
asio::awaitable<Result> confirm_words(std::shared_ptr<runtime::Runtime> runtime,
                                      PairingChannel& channel, const PairingPeer& peer,
                                      const crypto::SasWords& sas, const PairingTimings& timings) {
  auto& clock = *runtime->clock;
  // One fixed point in time serves every wait below, so a slow answer leaves less time for the
  // verdict instead of starting a new window.
  const auto deadline = rt::deadline_after(clock, timings.word_window)
                            .value_or(rt::Clock::time_point::max());
  std::vector<std::string> words(sas.begin(), sas.end());
  auto [reply_sender, reply] = rt::oneshot<bool>();
  const auto attempt = next_attempt.fetch_add(1);
  {
    auto confirmations = co_await runtime->pending_confirmations.write();
    // Replaces any entry an earlier attempt left for this peer. That drops the earlier reply
    // sender, which the earlier attempt's await_answer takes as "no". The words are copied here
    // because the event below takes the originals.
    confirmations->insert_or_assign(
        peer.device_id, runtime::PendingWordConfirmation{words, std::move(reply_sender), attempt});
  }
  // Sent only after the entry is in place, so a listener that answers at once finds a sender to
  // reply through.
  runtime->events.send(proto::ipc_event::PinSasReady{peer.device_id, std::move(words)});

  std::optional<bool> answer;
  std::optional<tl::expected<bool, PairingError>> verdict;
  // Index 0 means the user's answer won and index 1 the peer's verdict. Both may have finished by
  // then, so the code below looks at the two optionals to see what is still missing.
  auto first = co_await rt::select_fair(await_answer(reply, clock, deadline, answer),
                                        await_verdict(channel, verdict));
  if (first.index() == 1) {
    // A channel error or a "no" from the peer settles the attempt, so it ends without waiting for
    // this user and without sending a verdict back.
    if (!*verdict || !**verdict) {
      co_await remove_confirmation(*runtime, peer.device_id, attempt);
      if (!*verdict) co_return tl::unexpected(verdict->error());
      co_return tl::unexpected(PairingError::peer_declined());
    }
    // The peer said yes first. The answer may already be in if both branches finished together,
    // and receiving again would then wait for a second one.
    if (!answer) co_await await_answer(reply, clock, deadline, answer);
  }
  // From here on `answer` is set, by the user or by the deadline, so a late reply must no longer
  // find this attempt.
  co_await remove_confirmation(*runtime, peer.device_id, attempt);

  JsonValue::Object members;
  members.emplace("match", *answer);
  // A verdict that cannot be sent is not reported; the peer then ends by its deadline.
  (void)pairing_send_message(channel, message_of("pake_verdict", std::move(members)));
  // The "no" has been sent before this return, so the peer can stop early. A user who let the
  // deadline pass also ends here, as NotConfirmed rather than Timeout.
  if (!*answer) co_return tl::unexpected(PairingError::not_confirmed());

  // Empty when the answer came first. Here the outer layer missing means the deadline passed, and
  // the inner one missing means the channel failed.
  if (!verdict) {
    auto next = co_await rt::run_until(clock, std::optional(deadline), pairing_next_message(channel));
    if (!next) co_return tl::unexpected(PairingError::timeout());
    if (!*next) co_return tl::unexpected(next->error());
    verdict = verdict_of(**next);
  }
  if (!*verdict) co_return tl::unexpected(verdict->error());
  if (!**verdict) co_return tl::unexpected(PairingError::peer_declined());
  // Reached only with a yes from both sides; nothing earlier writes to the identity store.
  co_return co_await record_pairing(runtime, peer);
}

// The side A half. It commits to its message before it sees the peer's and reveals it afterwards,
// so it cannot pick a message to suit pake_b. The result is the words to show, or the first error
// met.
asio::awaitable<tl::expected<crypto::SasWords, PairingError>> run_initiator(
    PairingChannel& channel, crypto::PakeExchange exchange) {
  // Fetched up front because pake_finish consumes the exchange, while the reveal after it still
  // needs the message.
  const auto own = exchange.message();
  JsonValue::Object commit;
  commit.emplace("commit", pairing_bytes_json(crypto::pake_commitment(own)));
  if (auto sent = pairing_send_message(channel, message_of("pake_commit", std::move(commit))); !sent)
    co_return tl::unexpected(sent.error());

  auto pake_b = co_await pairing_recv_message(channel, "pake_b");
  if (!pake_b) co_return tl::unexpected(pake_b.error());
  auto peer_message = pairing_message_bytes(*pake_b, "msg");
  if (!peer_message) co_return tl::unexpected(peer_message.error());
  auto outcome = crypto::pake_finish(std::move(exchange), *peer_message, crypto::PakeSide::A);
  if (!outcome) co_return tl::unexpected(PairingError::refused());

  JsonValue::Object reveal;
  reveal.emplace("msg", pairing_bytes_json(own));
  reveal.emplace("confirm", pairing_bytes_json(outcome->own_tag));
  if (auto sent = pairing_send_message(channel, message_of("pake_a", std::move(reveal))); !sent)
    co_return tl::unexpected(sent.error());

  auto pake_conf = co_await pairing_recv_message(channel, "pake_conf");
  if (!pake_conf) co_return tl::unexpected(pake_conf.error());
  auto tag = pairing_message_bytes(*pake_conf, "confirm");
  if (!tag) co_return tl::unexpected(tag.error());
  // The words are derived only once the peer's tag fits this side's outcome, which shows that both
  // sides reached the same key.
  if (!crypto::pake_confirm_verify(*outcome, *tag)) co_return tl::unexpected(PairingError::refused());
  co_return crypto::pairing_sas_words(*outcome);
}

// The side B half. It holds the peer's commitment before giving out its own message, and sends its
// own tag last, after the peer's tag has been verified.
asio::awaitable<tl::expected<crypto::SasWords, PairingError>> run_responder(
    PairingChannel& channel, crypto::PakeExchange exchange) {
  auto pake_commit = co_await pairing_recv_message(channel, "pake_commit");
  if (!pake_commit) co_return tl::unexpected(pake_commit.error());
  auto commitment = pairing_message_bytes(*pake_commit, "commit");
  if (!commitment) co_return tl::unexpected(commitment.error());

  JsonValue::Object answer;
  answer.emplace("msg", pairing_bytes_json(exchange.message()));
  if (auto sent = pairing_send_message(channel, message_of("pake_b", std::move(answer))); !sent)
    co_return tl::unexpected(sent.error());

  auto pake_a = co_await pairing_recv_message(channel, "pake_a");
  if (!pake_a) co_return tl::unexpected(pake_a.error());
  auto peer_message = pairing_message_bytes(*pake_a, "msg");
  if (!peer_message) co_return tl::unexpected(peer_message.error());
  // Checked before the message is used: a reveal that differs from the commitment could have been
  // chosen after seeing pake_b.
  if (!crypto::pake_commitment_verify(*commitment, *peer_message))
    co_return tl::unexpected(PairingError::uncommitted());
  auto outcome = crypto::pake_finish(std::move(exchange), *peer_message, crypto::PakeSide::B);
  if (!outcome) co_return tl::unexpected(PairingError::refused());
  auto tag = pairing_message_bytes(*pake_a, "confirm");
  if (!tag) co_return tl::unexpected(tag.error());
  if (!crypto::pake_confirm_verify(*outcome, *tag)) co_return tl::unexpected(PairingError::refused());

  JsonValue::Object confirm;
  confirm.emplace("confirm", pairing_bytes_json(outcome->own_tag));
  if (auto sent = pairing_send_message(channel, message_of("pake_conf", std::move(confirm))); !sent)
    co_return tl::unexpected(sent.error());
  co_return crypto::pairing_sas_words(*outcome);
}

}  // namespace

// A caller that must not miss early messages passes its own subscription; otherwise one is made
// here from the current client. The returned result covers the whole attempt, including the users'
// answers and the record.
asio::awaitable<Result> pake_exchange(std::shared_ptr<runtime::Runtime> runtime, PairingPeer peer,
                                      std::string pin, PairingRole role, PairingTimings timings,
                                      std::optional<PairingSubscription> subscribed) {
  if (!subscribed) {
    std::shared_ptr<mesh::SignalingClient> client;
    {
      auto slot = co_await runtime->signaling_client.read();
      // Copies the shared pointer and lets the slot go at the end of the block, so the lock is not
      // held through the exchange.
      client = *slot;
    }
    if (!client) co_return tl::unexpected(PairingError::transport("not connected to signaling server"));
    auto events = mesh::signaling_subscribe(*client);
    subscribed.emplace(PairingSubscription{std::move(client), std::move(events)});
  }
  // Must come before the fixed-size span below, which requires exactly 32 elements.
  if (peer.public_key.size() != 32) co_return tl::unexpected(PairingError::bad_peer_key());

  // The channel and `peer` live in this coroutine's frame, so the helpers awaited below can hold
  // references to them across their waits.
  PairingChannel channel(std::move(subscribed->client), std::move(subscribed->events), peer.device_id,
                         runtime->clock, timings.message_limit);
  const std::span<const std::uint8_t, 32> peer_key(peer.public_key.data(), 32);
  const bool initiator = role == PairingRole::Initiator;
  // pake_start takes this side's key first and orders the identities by side itself.
  auto exchange = crypto::pake_start(pin, initiator ? crypto::PakeSide::A : crypto::PakeSide::B,
                                     runtime->identity.public_key(), peer_key);
  // One co_await per statement: g++ 12 mishandles a conditional with one in each arm.
  tl::expected<crypto::SasWords, PairingError> words = tl::unexpected(PairingError::refused());
  if (initiator) {
    words = co_await run_initiator(channel, std::move(exchange));
  } else {
    words = co_await run_responder(channel, std::move(exchange));
  }
  if (!words) co_return tl::unexpected(words.error());
  co_return co_await confirm_words(runtime, channel, peer, *words, timings);
}

}  // namespace orb::pairing
