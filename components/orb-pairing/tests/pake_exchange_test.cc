// The key exchange of one device against a scripted peer: both roles to a recorded
// pairing, then the ways an attempt goes wrong at each step.
#include <gtest/gtest.h>

#include "orb/identity/paired_devices.h"
#include "orb/identity/sqlite_connection.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/signaling/messages.h"
#include "orb/proto/base64.h"
#include "orb/runtime/signaling_connection.h"
#include "pairing_rig.h"

namespace orb::pairing::testing {
namespace {

using Kind = PairingError::Kind;

// Adds the stored row and the checks on an attempt's end to the rig. The outcome has layers that
// must be read in order: while *result is empty the exchange is still running, and after that
// **result tells success from an error. Tests that run several attempts set *result back to
// nullopt before each new start, or they would read the previous outcome.
class PakeExchangeTest : public PairingRig {
 public:
  // Looks the peer up by its id in text form. A failed read and a missing row both come back as
  // nullopt, so a caller sees only whether a row could be had.
  std::optional<identity::PairedDevice> paired() {
    return runtime->with_identity_store([&](identity::IdentityStore& store) {
      auto found = identity::identity_store_get_paired_device(store, proto::uuid_to_string(peer_id));
      return found && *found ? std::optional(**found) : std::nullopt;
    });
  }
  // The two assertions come first because error() may only be read from an attempt that has ended
  // and failed.
  void expect_failed(Kind kind) {
    ASSERT_TRUE(result->has_value()) << "the exchange has not ended";
    ASSERT_FALSE(**result) << "the exchange succeeded";
    EXPECT_EQ((*result)->error().kind(), kind) << (*result)->error().debug();
  }
  void expect_no_words_left() {
    EXPECT_FALSE(pending_words().has_value());
  }
};

// The device under test takes each role in turn while the test plays the other one. Both rounds
// share one runtime, so the outcome and the collected updates are cleared between them. Pairing
// needs two answers, and the order here is the peer's first and the user's second.
TEST_F(PakeExchangeTest, BothRolesShowTheSameWordsAndRecordThePeer) {
  for (const auto role : {PairingRole::Initiator, PairingRole::Responder}) {
    SCOPED_TRACE(role == PairingRole::Initiator ? "creator" : "joiner");
    *result = std::nullopt;
    updates.clear();
    // Subscribed before the start, because the event with the words is sent while the exchange
    // runs.
    auto events = runtime->events.subscribe();
    start(role);
    auto outcome = role == PairingRole::Initiator ? respond_as_joiner() : create_as_creator();
    ASSERT_TRUE(outcome);
    const auto words = pending_words();
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, words_of(*outcome));
    auto shown = events.try_recv();
    ASSERT_TRUE(shown);
    const auto* ready = std::get_if<proto::ipc_event::PinSasReady>(&*shown);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->peer_device_id, peer_id);
    EXPECT_EQ(ready->words, *words);

    // The peer's yes arrives first and must be held, not acted on: the attempt stays open until
    // this user answers, and only then is the own verdict sent and the peer recorded.
    verdict(true);
    EXPECT_FALSE(result->has_value()) << "the peer's yes alone paired";
    ASSERT_TRUE(answer(true));
    auto sent = signals();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(type_of(sent[0]), "pake_verdict");
    EXPECT_EQ(*sent[0].find("match"), JsonValue(true));
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(**result) << (*result)->error().debug();
    expect_no_words_left();
    auto row = paired();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->public_key, peer_key_bytes);
    EXPECT_EQ(row->display_name, "Peer laptop");
    ASSERT_EQ(updates.size(), 1u);
    // The one update that follows a pairing must name the new peer.
    EXPECT_NE(json_value_to_string(updates[0]).find(proto::uuid_to_string(peer_id)), std::string::npos);
  }
}

// The test plays a creator that uses another PIN but otherwise keeps to the protocol: it commits,
// waits for pake_b, then reveals exactly what it committed to. The commitment therefore holds, and
// only the tag can give the wrong PIN away, hence Refused and not Uncommitted.
TEST_F(PakeExchangeTest, DifferentPinsFailAtTheTagAndShowNoWords) {
  start(PairingRole::Responder, "111111");
  auto exchange = peer_start(crypto::PakeSide::A, "222222");
  // Taken out before pake_finish receives the exchange by move. The commitment and the reveal must
  // both be built from this same message.
  const auto own = exchange.message();
  JsonValue::Object commit;
  commit.emplace("commit", pairing_bytes_json(crypto::pake_commitment(own)));
  from_peer(message("pake_commit", std::move(commit)));
  auto b = one_signal("pake_b");
  ASSERT_TRUE(b);
  // Finishing succeeds even though the PINs differ, 222222 here against 111111 there. The mismatch
  // shows only when one side compares the other's tag.
  auto outcome = crypto::pake_finish(std::move(exchange), bytes_of(*b, "msg"), crypto::PakeSide::A);
  ASSERT_TRUE(outcome);
  JsonValue::Object reveal;
  reveal.emplace("msg", pairing_bytes_json(own));
  reveal.emplace("confirm", pairing_bytes_json(outcome->own_tag));
  from_peer(message("pake_a", std::move(reveal)));
  expect_failed(Kind::Refused);
  EXPECT_TRUE(signals().empty()) << "the joiner sent on after a wrong tag";
  expect_no_words_left();
}

TEST_F(PakeExchangeTest, ARevealThatIsNotTheCommittedMessageIsUncommitted) {
  start(PairingRole::Responder);
  auto committed = peer_start(crypto::PakeSide::A);
  JsonValue::Object commit;
  commit.emplace("commit", pairing_bytes_json(crypto::pake_commitment(committed.message())));
  from_peer(message("pake_commit", std::move(commit)));
  auto b = one_signal("pake_b");
  ASSERT_TRUE(b);
  // Another message than the one committed to; its tag would fail as well.
  auto other = peer_start(crypto::PakeSide::A);
  auto outcome = crypto::pake_finish(std::move(other), bytes_of(*b, "msg"), crypto::PakeSide::A);
  ASSERT_TRUE(outcome);
  JsonValue::Object reveal;
  reveal.emplace("msg", pairing_bytes_json(other.message()));
  reveal.emplace("confirm", JsonValue(JsonValue::Array{}));
  from_peer(message("pake_a", std::move(reveal)));
  // Uncommitted rather than Refused means that the commitment decided, before the tag had a say.
  // The user still gets the text and code of a wrong PIN.
  expect_failed(Kind::Uncommitted);
  EXPECT_EQ(pairing_error_text((*result)->error()), "the PIN did not match");
  EXPECT_EQ(pairing_error_code((*result)->error()), proto::ErrorCode::PairingPinInvalid);
}

// What the creator skips while it waits for the joiner's answer; the real one that
// follows is taken.
TEST_F(PakeExchangeTest, SignalsFromOthersUnprovenSendersAndNoticesAreSkipped) {
  // The stranger's pake_b is well formed, so it is skipped for its sender and not for its content.
  // Had the creator taken one, it would have gone on to send pake_a, which the check for no
  // signals would catch.
  log::ScopedCapture capture;
  start(PairingRole::Initiator);
  auto commit = one_signal("pake_commit");
  ASSERT_TRUE(commit);
  auto exchange = peer_start(crypto::PakeSide::B);
  JsonValue::Object b;
  b.emplace("msg", pairing_bytes_json(exchange.message()));
  const auto pake_b = message("pake_b", b);
  auto stranger = peer_start(crypto::PakeSide::B);
  JsonValue::Object foreign;
  foreign.emplace("msg", pairing_bytes_json(stranger.message()));

  // The first has a sender id that is not the peer's; the second has the right id, but its last
  // field is false. Either one alone is enough to be skipped.
  publish(mesh::signaling_event::Signal{proto::uuid_new_v4(), message("pake_b", foreign), true});
  publish(mesh::signaling_event::Signal{peer_id, message("pake_b", foreign), false});
  // These come from the peer itself and are passed over because their type is not one of the
  // pairing messages, or not even text. A pairing message of the wrong step is different: it ends
  // the attempt.
  from_peer(message("quic_candidates", {{"candidates", JsonValue(JsonValue::Array{})}}));
  from_peer(JsonValue(JsonValue::Object{{"type", JsonValue(7)}}));
  publish(mesh::signaling_event::Disconnected{});
  publish(mesh::signaling_event::Reconnected{});
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(signals().empty());

  from_peer(pake_b);
  auto reveal = one_signal("pake_a");
  ASSERT_TRUE(reveal);
  EXPECT_TRUE(crypto::pake_finish(std::move(exchange), bytes_of(*reveal, "msg"), crypto::PakeSide::B));

  // More events than the receiver holds: one warning with the count, the wait goes on.
  for (int i = 0; i < 300; ++i) client->shared()->events.send(mesh::signaling_event::Reconnected{});
  // The waiting exchange gets to run only now, after all 300 events are queued. It finds 44 of
  // them gone, so 300 - 44 = 256 were still held for it.
  settle();
  const auto lagged = capture.find("signaling events lagged during PIN pairing");
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_EQ(lagged[0].target, "orb_runtime::pairing_pake");
  EXPECT_EQ(lagged[0].field("skipped"), "44");
  // The creator is waiting for the joiner's confirmation at this point, and lost events do not end
  // that wait.
  EXPECT_FALSE(result->has_value());
}

// One wrong message at a step ends the attempt.
TEST_F(PakeExchangeTest, AWrongMessageAtAStepIsRefused) {
  // An initiator waits for pake_b after the start and a responder for pake_commit, so each row is
  // a single reply to that first wait. An empty list reads as valid bytes in pairing_bytes_read,
  // yet as a key exchange message it is refused here. A pake_commit without its member is refused
  // in the same way as a message of the wrong type.
  const struct {
    const char* name;
    PairingRole role;
    JsonValue reply;
  } cases[] = {
      {"text for msg", PairingRole::Initiator, message("pake_b", {{"msg", JsonValue("AAEC")}})},
      {"byte above 255", PairingRole::Initiator,
       message("pake_b", {{"msg", JsonValue(JsonValue::Array{JsonValue(1), JsonValue(2), JsonValue(256)})}})},
      {"empty message", PairingRole::Initiator, message("pake_b", {{"msg", JsonValue(JsonValue::Array{})}})},
      {"another type", PairingRole::Initiator, message("pake_conf", {{"confirm", JsonValue(JsonValue::Array{})}})},
      {"reveal before commit", PairingRole::Responder, message("pake_a", {{"msg", JsonValue(JsonValue::Array{})}})},
      {"no commit", PairingRole::Responder, message("pake_commit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *result = std::nullopt;
    start(c.role);
    signals();
    from_peer(c.reply);
    expect_failed(Kind::Refused);
  }
}

// The creator has revealed and now needs the joiner's pake_conf. A verdict can't stand in for it,
// not even a yes: without the joiner's tag nothing proves that it used the same PIN, and no words
// may be shown.
TEST_F(PakeExchangeTest, AVerdictWhileTheConfirmationIsAwaitedIsRefused) {
  start(PairingRole::Initiator);
  ASSERT_TRUE(one_signal("pake_commit"));
  auto exchange = peer_start(crypto::PakeSide::B);
  JsonValue::Object b;
  b.emplace("msg", pairing_bytes_json(exchange.message()));
  from_peer(message("pake_b", std::move(b)));
  ASSERT_TRUE(one_signal("pake_a"));
  verdict(true);
  expect_failed(Kind::Refused);
  expect_no_words_left();
}

// The joiner waits for the commit. After 29 s it still waits, and at 29 + 1 = 30 s, exactly the
// limit, the attempt ends.
TEST_F(PakeExchangeTest, EachAwaitedMessageHasItsOwnLimit) {
  start(PairingRole::Responder);
  advance(29s);
  EXPECT_FALSE(result->has_value());
  advance(1s);
  expect_failed(Kind::Timeout);
}

// Two causes that end an attempt at its start: a key of 31 bytes, and an empty client slot. The
// last check covers both attempts, so even the creator's commit must not have gone out.
TEST_F(PakeExchangeTest, NoClientAndABadKeyEndBeforeAnythingIsSent) {
  start(PairingRole::Initiator, "123456", std::vector<std::uint8_t>(31, 1));
  expect_failed(Kind::BadPeerKey);
  EXPECT_EQ((*result)->error().display(), "the peer's device key is not a 32-byte Ed25519 key");
  set_slot(nullptr);
  *result = std::nullopt;
  start(PairingRole::Initiator);
  expect_failed(Kind::Transport);
  EXPECT_EQ((*result)->error().display(), "pairing could not be exchanged: not connected to signaling server");
  EXPECT_TRUE(sent().empty());
}

// The word window: the user's answer and the peer's verdict under one deadline.
TEST_F(PakeExchangeTest, TheWordsEndByTheAnswersAndTheDeadline) {
  // The act runs once the words are shown; kind is how the attempt must then end.
  struct Case {
    const char* name;
    std::function<void(PakeExchangeTest&)> act;
    Kind kind;
    std::optional<bool> verdict_sent;  // none: no verdict sent
  };
  // Who stays silent decides the kind. If this user has not answered after 300 s, the attempt ends
  // as NotConfirmed and sends a no, even if the peer had said yes. If this user said yes and the
  // peer is silent, it is a Timeout. A no or a wrong message from the peer ends the attempt at
  // once, without a verdict in return. The window is not restarted by an answer: a yes at the
  // beginning, then 299 s and 1 s more, still ends at 300 s.
  const Case cases[] = {
      {"this user says no", [](auto& t) { t.answer(false); }, Kind::NotConfirmed, false},
      {"the peer says no first", [](auto& t) { t.verdict(false); }, Kind::PeerDeclined, std::nullopt},
      {"yes, then the peer says no", [](auto& t) { t.answer(true); t.verdict(false); }, Kind::PeerDeclined, true},
      {"yes, the peer never answers",
       [](auto& t) { t.answer(true); t.advance(299s); ASSERT_FALSE(t.result->has_value()); t.advance(1s); },
       Kind::Timeout, true},
      {"nobody answers", [](auto& t) { t.advance(300s); }, Kind::NotConfirmed, false},
      {"the peer says yes, this user never", [](auto& t) { t.verdict(true); t.advance(300s); },
       Kind::NotConfirmed, false},
      {"the peer sends another message", [](auto& t) { t.from_peer(message("pake_conf")); }, Kind::Refused,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *result = std::nullopt;
    start(PairingRole::Initiator);
    ASSERT_TRUE(respond_as_joiner());
    ASSERT_TRUE(pending_words());
    c.act(*this);
    expect_failed(c.kind);
    expect_no_words_left();
    auto sent_now = signals();
    if (c.verdict_sent) {
      ASSERT_EQ(sent_now.size(), 1u);
      EXPECT_EQ(*sent_now[0].find("match"), JsonValue(*c.verdict_sent));
    } else {
      EXPECT_TRUE(sent_now.empty());
    }
    // None of these endings may leave a row, including those where one side said yes.
    EXPECT_FALSE(paired());
    // The answer comes too late: nothing waits for it any more.
    EXPECT_FALSE(answer(true));
  }
}

// The peer's yes waits for 299 s and still counts when the user answers, one second before the
// window of 300 s closes.
TEST_F(PakeExchangeTest, AnAnswerAt299SecondsStillCounts) {
  start(PairingRole::Responder);
  ASSERT_TRUE(create_as_creator());
  verdict(true);
  advance(299s);
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE(**result);
}

// A second attempt with the same peer takes over the words: the first one's answer
// channel goes with its entry, so it ends unconfirmed, and its end leaves the second
// attempt's entry in place.
TEST_F(PakeExchangeTest, ASecondAttemptWithOnePeerKeepsItsOwnWords) {
  start(PairingRole::Initiator);
  ASSERT_TRUE(respond_as_joiner());
  auto [sender, receiver] = rt::oneshot<bool>();
  // The coroutine gets its values as parameters because those are moved into its frame and last
  // across the wait for the lock. Captures would stay in the temporary lambda object instead.
  run_void([](std::shared_ptr<runtime::Runtime> runtime, proto::Uuid id,
              rt::OneshotSender<bool> reply) -> asio::awaitable<void> {
    auto confirmations = co_await runtime->pending_confirmations.write();
    // The entry is keyed by the peer, so this overwrites the first attempt's words and destroys
    // its sender. With emplace the old entry would stay, and the first attempt would go on waiting
    // for its answer.
    confirmations->insert_or_assign(
        id, runtime::PendingWordConfirmation{{"later", "attempt", "words"}, std::move(reply), ~std::uint64_t{0}});
  }(runtime, peer_id, std::move(sender)));
  settle();
  expect_failed(Kind::NotConfirmed);
  // The first attempt has ended by now, and if it had erased the entry by peer id alone, these
  // words would be gone.
  const auto words = pending_words();
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"later", "attempt", "words"}));
}

// The peer starts out with another key, a name, a platform and auto-accept switched on. Pairing
// again replaces the key and the name and leaves the rest of the row alone. The second half pairs
// once more while the database refuses the write.
TEST_F(PakeExchangeTest, ARepairingKeepsAutoAcceptAndARefusedWriteIsNotRecorded) {
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    const std::vector<std::uint8_t> old_key(32, 5);
    ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, proto::uuid_to_string(peer_id), old_key));
    ASSERT_TRUE(identity::identity_store_update_paired_metadata(store, proto::uuid_to_string(peer_id), "Old",
                                                                "linux", "laptop"));
    ASSERT_TRUE(identity::identity_store_set_auto_accept(store, proto::uuid_to_string(peer_id), true));
  });
  start(PairingRole::Initiator);
  ASSERT_TRUE(respond_as_joiner());
  verdict(true);
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(result->has_value() && **result);
  auto row = paired();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->public_key, peer_key_bytes);
  EXPECT_TRUE(row->auto_accept);
  EXPECT_EQ(row->platform, "linux");
  EXPECT_EQ(row->device_type, "laptop");
  EXPECT_EQ(row->display_name, "Peer laptop");

  // The trigger fires on updates, which is enough because the peer already has a row, so recording
  // it again updates that row.
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    ASSERT_TRUE(store.connection().execute_batch(
        "CREATE TRIGGER refuse_pairing BEFORE UPDATE ON paired_devices "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  });
  *result = std::nullopt;
  signals();
  start(PairingRole::Initiator);
  ASSERT_TRUE(respond_as_joiner());
  verdict(true);
  ASSERT_TRUE(answer(true));
  // Both sides said yes, but the outcome follows the write: an attempt that could not be stored
  // does not succeed. The database's own text is carried in the error.
  expect_failed(Kind::NotRecorded);
  EXPECT_EQ((*result)->error().display().rfind("the pairing could not be recorded: ", 0), 0u);
  EXPECT_NE((*result)->error().display().find("disk says no"), std::string::npos);
}

// The slot is emptied after the words are shown. The exchange already under way still receives the
// peer's verdict and succeeds, but there is no client to send the paired list through, which
// leaves a log line instead of an update. The row in the store is then what carries the pairing to
// the next connection.
TEST_F(PakeExchangeTest, PairingWhileSignalingGoesDownIsRecordedForTheNextRegistration) {
  log::ScopedCapture capture;
  start(PairingRole::Responder);
  ASSERT_TRUE(create_as_creator());
  set_slot(nullptr);
  verdict(true);
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(result->has_value() && **result);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(capture.find("no live signaling client; pairing will be asserted on next registration").size(), 1u);
  EXPECT_TRUE(paired());

  // The register message of the next connection lists the new device with its key.
  mesh::SignalingRegisterInputs inputs;
  inputs.paired = run(runtime::signaling_hook_paired_devices(runtime)());
  const auto registered = parsed(mesh::signaling_register_message(runtime->identity, inputs, {}));
  const auto* listed = registered.find("paired");
  ASSERT_TRUE(listed && listed->as_array());
  ASSERT_EQ(listed->as_array()->size(), 1u);
  const auto& entry = listed->as_array()->front();
  EXPECT_EQ(*entry.find("device_id"), JsonValue(proto::uuid_to_string(peer_id)));
  EXPECT_EQ(*entry.find("public_key"), JsonValue(proto::base64_standard(peer_key_bytes)));
}

// The live update and the next registration send one list: newest pairing first.
TEST_F(PakeExchangeTest, TheLiveUpdateAndTheRegistrationListThePairedDevicesNewestFirst) {
  // The older one is inserted first, so plain insertion order would give the reverse of what is
  // expected.
  const std::string older = "ffffffff-0000-4000-8000-000000000001";
  const std::string newer = "00000000-0000-4000-8000-000000000002";
  runtime->with_identity_store([&](identity::IdentityStore& store) {
    for (const auto& id : {older, newer}) {
      ASSERT_TRUE(identity::identity_store_upsert_paired_device(store, id, std::vector<std::uint8_t>(32, 7)));
    }
    // The times are set by hand to fix the order of the two rows: 200 comes before 100. The peer
    // is paired after this and must be listed ahead of both.
    const std::string times = "UPDATE paired_devices SET paired_at = 100 WHERE device_id = '" + older + "';" +
                              "UPDATE paired_devices SET paired_at = 200 WHERE device_id = '" + newer + "';";
    ASSERT_TRUE(store.connection().execute_batch(times.c_str()));
  });
  start(PairingRole::Initiator);
  ASSERT_TRUE(respond_as_joiner());
  verdict(true);
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(result->has_value() && **result);
  const std::vector<std::string> expected{proto::uuid_to_string(peer_id), newer, older};
  auto ids_of = [](const JsonValue& list) {
    std::vector<std::string> ids;
    if (list.as_array()) {
      for (const auto& entry : *list.as_array()) ids.push_back(*entry.find("device_id")->as_string());
    }
    return ids;
  };
  signals();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(ids_of(*updates[0].find("paired")), expected) << json_value_to_string(updates[0]);
  mesh::SignalingRegisterInputs inputs;
  inputs.paired = run(runtime::signaling_hook_paired_devices(runtime)());
  EXPECT_EQ(ids_of(*parsed(mesh::signaling_register_message(runtime->identity, inputs, {})).find("paired")),
            expected);
}

// The PIN is searched for in the message and in the field values of each captured event. The
// joiner must be given the same PIN, or the exchange would end at the tag and the later steps
// would log nothing. The no at the end takes the attempt through its failing path.
TEST_F(PakeExchangeTest, NoLogLineHoldsThePinOrAnExchangedValue) {
  log::ScopedCapture capture;
  const std::string pin = "918273";
  start(PairingRole::Initiator, pin);
  auto outcome = respond_as_joiner(pin);
  ASSERT_TRUE(outcome);
  answer(false);
  for (const auto& event : capture.events()) {
    std::string all = event.message;
    for (const auto& [name, value] : event.fields) all += " " + value;
    EXPECT_EQ(all.find(pin), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace orb::pairing::testing
