// The room requests against a client whose server the test plays, and the creator's
// task on the manual clock: the PIN's life, its single use, and what the clients see.
#include <gtest/gtest.h>

#include "orb/identity/paired_devices.h"
#include "orb/identity/pinned_keys.h"
#include "orb/log/capture_sink.h"
#include "orb/pairing/pin_rooms.h"
#include "orb/proto/base64.h"
#include "pairing_rig.h"

namespace orb::pairing::testing {
namespace {

using proto::ErrorCode;
using proto::IpcResponse;

// The test stands at both ends of a room request: request() starts it as a client would,
// answer_request() replies as the server, and only then does reply hold something. creator_task()
// covers the other direction, a peer joining the room this device made. Each helper settles the
// context before it returns, so a test can check the result right after the call.
class PinRoomsTest : public PairingRig {
 public:
  // Starts a room request; `reply` fills when it is answered.
  void request(asio::awaitable<IpcResponse> body) {
    // Each request gets its own slot, shared with its coroutine, so an earlier request can't write
    // into the reply of a later one.
    reply = std::make_shared<std::optional<IpcResponse>>();
    asio::co_spawn(context, keep(std::move(body), reply), asio::detached);
    settle();
  }
  // The body and the slot are taken by value and so live in the coroutine's frame, which outlasts
  // the call that spawned it.
  static asio::awaitable<void> keep(asio::awaitable<IpcResponse> body,
                                    std::shared_ptr<std::optional<IpcResponse>> out) {
    *out = co_await std::move(body);
  }

  // Answers the one request the service sent with `answer` (its "id" added).
  JsonValue answer_request(JsonValue::Object answer) {
    auto all = sent();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return JsonValue();
    const auto* id = all[0].find("id");
    EXPECT_TRUE(id && id->as_uint());
    // The waiting request is found by the id it was sent with. take_pending hands over its reply
    // channel, and the answer goes straight into it, with the same id added.
    if (id && id->as_uint()) {
      answer.emplace("id", *id->as_uint());
      auto slot = client->shared()->take_pending(*id->as_uint());
      EXPECT_TRUE(slot);
      if (slot) (void)slot->send(JsonValue(std::move(answer)));
    }
    settle();
    return all[0];
  }

  mesh::PinPeer joiner() {
    return mesh::PinPeer{peer_id, "Peer laptop", peer_key_bytes, proto::uuid_new_v4(), false};
  }
  // The key is raw bytes in a PinPeer and base64 text in the device that clients see. The paired
  // flag is not set here; the tests expect it to be true only in the event of a finished pairing.
  proto::IpcDevice device_of(const mesh::PinPeer& peer) {
    proto::IpcDevice device;
    device.id = peer.device_id;
    device.display_name = peer.display_name;
    device.public_key = proto::base64_standard(peer.public_key);
    device.source = "remote";
    return device;
  }

  // Runs the creator's side directly, as if the server had just announced this peer.
  void creator_task(const mesh::PinPeer& peer) {
    asio::co_spawn(context, pin_pairing_task(runtime, runtime->events, peer, device_of(peer)),
                   asio::detached);
    settle();
  }

  std::optional<runtime::ActivePin> active_pin() { return *run(runtime->active_pin.read()); }

  std::shared_ptr<std::optional<IpcResponse>> reply;
};

// Gives nullptr both when there is no reply yet and when the reply is of another kind, so one
// check covers both.
const proto::ipc_response::Error* error_reply(const std::optional<IpcResponse>& reply) {
  return reply ? std::get_if<proto::ipc_response::Error>(&*reply) : nullptr;
}

// The time of creation must equal the manual clock's time, because the PIN's age is later measured
// by moving that same clock.
TEST_F(PinRoomsTest, ACreatedPinIsKeptOnTheRuntimeClock) {
  request(pin_create(runtime));
  const auto sent_request = answer_request({{"type", JsonValue("pin_created")}, {"pin", JsonValue("424242")}});
  EXPECT_EQ(type_of(sent_request), "pin_create");
  ASSERT_TRUE(*reply);
  const auto* created = std::get_if<proto::ipc_response::PinCreated>(&**reply);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->pin, "424242");
  auto kept = active_pin();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pin, "424242");
  EXPECT_EQ(kept->created_at, clock->now());
}

// The code comes from the server's phrase inside the message, while the text gets a prefix that
// names the request. The answers without a PIN or without a peer hold none of the known phrases
// and fall to PairingPinConflict. None of the failures may leave an active PIN behind.
TEST_F(PinRoomsTest, FailedRoomRequestsCarryTheRoomCode) {
  const struct {
    const char* name;
    bool join;
    JsonValue::Object answer;
    const char* message;
    ErrorCode code;
  } cases[] = {
      {"no pin", false, {{"type", JsonValue("pin_created")}},
       "failed to create PIN: server error: missing pin in response", ErrorCode::PairingPinConflict},
      {"unknown PIN", true, {{"type", JsonValue("error")}, {"message", JsonValue("invalid or expired PIN")}},
       "failed to join PIN: server error: invalid or expired PIN", ErrorCode::PairingPinInvalid},
      {"full", true, {{"type", JsonValue("error")}, {"message", JsonValue("room is full")}},
       "failed to join PIN: server error: room is full", ErrorCode::PairingPinUsed},
      {"attempts", true, {{"type", JsonValue("error")}, {"message", JsonValue("too many PIN attempts")}},
       "failed to join PIN: server error: too many PIN attempts", ErrorCode::PairingTooManyAttempts},
      {"creator gone", true, {{"type", JsonValue("error")}, {"message", JsonValue("creator disconnected")}},
       "failed to join PIN: server error: creator disconnected", ErrorCode::PairingPeerLeft},
      {"no peer", true, {{"type", JsonValue("pin_joined")}},
       "failed to join PIN: server error: missing device_id in peer", ErrorCode::PairingPinConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request(c.join ? pin_join(runtime, "123456") : pin_create(runtime));
    answer_request(c.answer);
    const auto* error = error_reply(*reply);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, c.message);
    ASSERT_TRUE(error->record);
    EXPECT_EQ(error->record->code, c.code);
    EXPECT_TRUE(error->diagnosis);
    EXPECT_FALSE(active_pin());
  }

  // Without a client no request is made, so the message lacks the "failed to" prefix of the rows
  // above.
  set_slot(nullptr);
  request(pin_create(runtime));
  ASSERT_NE(error_reply(*reply), nullptr);
  EXPECT_EQ(error_reply(*reply)->message, "not connected to signaling server");
  EXPECT_EQ(error_reply(*reply)->record->code, ErrorCode::SignalServerUnreachable);
}

// The first join names a peer whose key has 31 bytes. It is answered with an error that has no
// record, unlike the failures that come from the server. The second join is answered as soon as
// the server replies, with the peer still unpaired; how the pairing went follows later as an
// event.
TEST_F(PinRoomsTest, AJoinReplyStartsTheJoinersExchangeUnlessTheKeyIsShort) {
  auto events = runtime->events.subscribe();
  JsonValue::Object short_peer{{"device_id", JsonValue(proto::uuid_to_string(peer_id))},
                               {"public_key", JsonValue(proto::base64_standard(std::vector<std::uint8_t>(31, 1)))}};
  request(pin_join(runtime, "123456"));
  answer_request({{"type", JsonValue("pin_joined")}, {"peer", JsonValue(short_peer)}});
  ASSERT_NE(error_reply(*reply), nullptr);
  EXPECT_EQ(error_reply(*reply)->message, "peer announced a device key that is not 32 bytes");
  EXPECT_FALSE(error_reply(*reply)->record);

  const auto owner = proto::uuid_new_v4();
  JsonValue::Object peer{{"device_id", JsonValue(proto::uuid_to_string(peer_id))},
                         {"display_name", JsonValue("Peer laptop")},
                         {"user_id", JsonValue(proto::uuid_to_string(owner))},
                         {"public_key", JsonValue(proto::base64_standard(peer_key_bytes))}};
  request(pin_join(runtime, " 123456 "));
  const auto join = answer_request({{"type", JsonValue("pin_joined")}, {"peer", JsonValue(peer)}});
  // The server gets the PIN exactly as it was typed, spaces included. Only the key exchange uses
  // the trimmed form.
  EXPECT_EQ(*join.find("pin"), JsonValue(" 123456 "));
  ASSERT_TRUE(*reply);
  const auto* pairing = std::get_if<proto::ipc_response::PinPairing>(&**reply);
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->peer.id, peer_id);
  EXPECT_EQ(pairing->peer_user_id, owner);
  EXPECT_FALSE(pairing->peer.paired);
  EXPECT_FALSE(events.try_recv()) << "an event before the exchange ended";

  // The joiner's task runs the exchange with the PIN trimmed, pins the creator's key to
  // its account and reports the pairing as done.
  ASSERT_TRUE(create_as_creator("123456"));
  verdict(true);
  ASSERT_TRUE(answer(true));
  const proto::ipc_event::PinPairingResult* result_event = nullptr;
  std::vector<proto::IpcEvent> seen;
  // All events are collected before any is looked at, because result_event will point into seen
  // and a growing vector could move its elements. Others, such as the one with the words, can
  // precede the result, so the loop picks it by type.
  for (auto next = events.try_recv(); next; next = events.try_recv()) seen.push_back(*next);
  for (const auto& event : seen) {
    if (const auto* found = std::get_if<proto::ipc_event::PinPairingResult>(&event)) result_event = found;
  }
  ASSERT_NE(result_event, nullptr);
  EXPECT_FALSE(result_event->error);
  EXPECT_TRUE(result_event->peer.paired);
  EXPECT_EQ(result_event->peer_user_id, owner);
  auto pinned = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_pinned_key(store, peer_key_bytes);
  });
  // The first level tells whether the read worked, the second whether the key is pinned at all.
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(**pinned, proto::uuid_to_string(owner));
}

// The server tells the creator of the join as it answers the joiner, so the creator's
// commit can reach this device before the join's reply does: the joiner still answers it.
TEST_F(PinRoomsTest, ACommitThatOvertakesTheJoinReplyIsAnswered) {
  JsonValue::Object peer{{"device_id", JsonValue(proto::uuid_to_string(peer_id))},
                         {"display_name", JsonValue("Peer laptop")},
                         {"public_key", JsonValue(proto::base64_standard(peer_key_bytes))}};
  request(pin_join(runtime, "123456"));
  auto exchange = peer_start(crypto::PakeSide::A);
  JsonValue::Object commit;
  commit.emplace("commit", pairing_bytes_json(crypto::pake_commitment(exchange.message())));
  // The join request is still unanswered here, so this commit is seen only if the join listens for
  // signals from before its reply arrives. Listening from the start of the exchange would lose it,
  // and the joiner would wait for a commit that has already passed.
  from_peer(message("pake_commit", std::move(commit)));
  answer_request({{"type", JsonValue("pin_joined")}, {"peer", JsonValue(peer)}});
  ASSERT_TRUE(*reply);
  ASSERT_NE(std::get_if<proto::ipc_response::PinPairing>(&**reply), nullptr);
  EXPECT_TRUE(one_signal("pake_b"));
}

// A PIN serves one joiner for less than 300 s: at 299 s the whole pairing goes
// through, at 300 s nothing is sent. The creator never pins a joiner's key.
TEST_F(PinRoomsTest, TheCreatorPairsWithAJoinerOnlyWhileItsPinLives) {
  // The two ages lie on either side of the limit: 299 s is still valid and 300 s is already too
  // old. Both rounds end with one refused joiner, but for different reasons: in the first it is
  // the second joiner, in the other the only one.
  for (const auto age : {299s, 300s}) {
    SCOPED_TRACE(age.count());
    log::ScopedCapture capture;
    auto events = runtime->events.subscribe();
    request(pin_create(runtime));
    answer_request({{"type", JsonValue("pin_created")}, {"pin", JsonValue("424242")}});
    advance(age);
    creator_task(joiner());
    // The PIN is gone as soon as a peer joins, and also when it turns out to be too old, so it
    // can't be tried again.
    EXPECT_FALSE(active_pin()) << "the PIN was not taken";
    if (age == 299s) {
      // The creator has taken the PIN out of the runtime, yet its exchange still runs with it: the
      // joiner must use 424242 for the tags to agree.
      ASSERT_TRUE(respond_as_joiner("424242"));
      // A second joiner of the same room finds no PIN.
      creator_task(joiner());
      EXPECT_TRUE(signals().empty());
      verdict(true);
      ASSERT_TRUE(answer(true));
      const auto sent = signals();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(type_of(sent[0]), "pake_verdict");
    } else {
      EXPECT_TRUE(signals().empty());
    }
    const auto refused = capture.find("a peer joined a PIN room this device has no PIN for; not pairing");
    // A used PIN and an expired one are logged and reported alike, as if this device had no PIN.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("device_id"), proto::uuid_to_string(peer_id));
    std::vector<std::string> errors;
    int paired = 0;
    // Reads every event of the round and sorts the results into successes and errors. Events of
    // other kinds are passed over. At 299 s this gives one success and one error, at 300 s just
    // the error.
    for (auto next = events.try_recv(); next; next = events.try_recv()) {
      if (const auto* found = std::get_if<proto::ipc_event::PinPairingResult>(&*next)) {
        if (!found->error) {
          EXPECT_TRUE(found->peer.paired);
          ++paired;
          continue;
        }
        errors.push_back(*found->error);
        EXPECT_TRUE(found->diagnosis);
        EXPECT_FALSE(found->peer.paired);
      }
    }
    EXPECT_EQ(paired, age == 299s ? 1 : 0);
    EXPECT_EQ(errors, std::vector<std::string>{"no PIN was created on this device"});
    auto row = runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_get_paired_device(store, proto::uuid_to_string(peer_id));
    });
    // The read itself must succeed in both rounds; whether it finds a row depends on the age.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->has_value(), age == 299s);
    if (age == 299s) {
      // The 300 s run starts from no pairing.
      runtime->with_identity_store([&](identity::IdentityStore& store) {
        ASSERT_TRUE(identity::identity_store_remove_paired_device(store, proto::uuid_to_string(peer_id)));
      });
    }
  }
  // Looked up by the joiner's key after the pairing at 299 s went through. On the joiner's side a
  // pairing like this does pin the creator's key.
  auto pinned = runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_get_pinned_key(store, peer_key_bytes);
  });
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(*pinned);
}

}  // namespace
}  // namespace orb::pairing::testing
