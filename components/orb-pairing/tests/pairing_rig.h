// An in-process rig for pairing: a real runtime (the runtime's own fixture, on a manual
// clock) whose signaling-client slot holds a client with no server behind it. What the
// service queues for the server is read by the test; the test publishes the events a
// server would have caused. A scripted peer plays the other device with the real key
// exchange, so each test can let it go wrong at one step.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orb/crypto/pake.h"
#include "orb/crypto/sas_words.h"
#include "orb/identity/device_identity.h"
#include "orb/mesh/signaling/client.h"
#include "orb/pairing/pairing_channel.h"
#include "orb/pairing/pake_exchange.h"
#include "orb/proto/json_reader.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "runtime_fixture.h"

namespace orb::pairing::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::JsonValue;
using Result = tl::expected<void, PairingError>;

inline JsonValue message(std::string_view type, JsonValue::Object members = {}) {
  members.emplace("type", std::string(type));
  return JsonValue(std::move(members));
}

inline JsonValue parsed(std::string_view text) {
  auto value = proto::parse_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

inline std::string type_of(const JsonValue& value) {
  const auto* type = value.find("type");
  return type != nullptr && type->as_string() ? *type->as_string() : std::string();
}

class PairingRig : public runtime::testing::RuntimeFixture {
 public:
  using RuntimeFixture::advance;
  using RuntimeFixture::settle;
  void SetUp() override {
    ASSERT_TRUE(start_runtime());
    install_client();
    peer_key_bytes.assign(peer_identity.public_key().begin(), peer_identity.public_key().end());
  }

  // A client whose queue this rig reads, put into the runtime's slot.
  void install_client() {
    auto [sender, receiver] = rt::unbounded_queue<std::string>();
    const std::array<std::uint8_t, 32> secret{1};
    mesh::SignalingConnectConfig config{
        {}, identity::DeviceIdentity{{}, {}, identity::DeviceSigningKey::from_secret(secret), 0},
        {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    config.environment.clock = clock;
    auto shared = std::make_shared<mesh::SignalingShared>(std::move(config), std::string(),
                                                          std::move(sender));
    auto initial = shared->events.subscribe();
    auto task = rt::spawn(context.get_executor(), []() -> asio::awaitable<void> { co_return; }());
    client = std::make_shared<mesh::SignalingClient>(shared, std::move(task),
                                                     rt::WatchSender<bool>(false), std::move(initial));
    // The first subscription takes every event since the client was made; the
    // runtime's forwarder would hold it.
    (void)mesh::signaling_subscribe(*client);
    outgoing.emplace(std::move(receiver));
    set_slot(client);
  }

  void set_slot(std::shared_ptr<mesh::SignalingClient> value) {
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                std::shared_ptr<mesh::SignalingClient> value) -> asio::awaitable<void> {
      auto slot = co_await runtime->signaling_client.write();
      *slot = std::move(value);
    }(runtime, std::move(value)));
  }

  // Every message queued for the server since the last call, parsed.
  std::vector<JsonValue> sent() {
    settle();
    std::vector<JsonValue> all;
    for (auto next = outgoing->try_recv(); next; next = outgoing->try_recv()) all.push_back(parsed(*next));
    return all;
  }
  // The payloads of the signals among them, to the peer.
  std::vector<JsonValue> signals() {
    std::vector<JsonValue> payloads;
    for (auto& text : sent()) {
      if (type_of(text) == "update_pairings") updates.push_back(text);
      if (type_of(text) != "signal") continue;
      const auto* to = text.find("to");
      EXPECT_TRUE(to && to->as_string() && *to->as_string() == proto::uuid_to_string(peer_id));
      payloads.push_back(*text.find("payload"));
    }
    return payloads;
  }
  std::optional<JsonValue> one_signal(std::string_view type) {
    auto all = signals();
    EXPECT_EQ(all.size(), 1u);
    if (all.size() != 1) return std::nullopt;
    EXPECT_EQ(type_of(all.front()), type);
    return all.front();
  }

  void publish(mesh::SignalingEvent event) {
    client->shared()->events.send(std::move(event));
    settle();
  }
  // A signal from the peer's proven connection.
  void from_peer(JsonValue payload) { publish(mesh::signaling_event::Signal{peer_id, std::move(payload), true}); }

  // Starts the exchange with the peer; `result` fills when it ends.
  void start(PairingRole role, std::string pin = "123456", std::optional<std::vector<std::uint8_t>> key = {}) {
    PairingPeer peer{peer_id, "Peer laptop", key ? *key : peer_key_bytes};
    asio::co_spawn(context,
                   run_exchange(runtime, std::move(peer), std::move(pin), role, result),
                   asio::detached);
    settle();
  }

  static asio::awaitable<void> run_exchange(std::shared_ptr<runtime::Runtime> runtime,
                                            PairingPeer peer, std::string pin, PairingRole role,
                                            std::shared_ptr<std::optional<Result>> out) {
    auto outcome = co_await pake_exchange(std::move(runtime), std::move(peer), std::move(pin), role);
    *out = std::move(outcome);
  }

  // What pin_confirm_sas does: takes the entry and hands over the answer.
  bool answer(bool matches) {
    std::optional<runtime::PendingWordConfirmation> pending;
    run_void([](std::shared_ptr<runtime::Runtime> runtime, proto::Uuid id,
                std::optional<runtime::PendingWordConfirmation>& out) -> asio::awaitable<void> {
      auto confirmations = co_await runtime->pending_confirmations.write();
      if (auto found = confirmations->find(id); found != confirmations->end()) {
        out = std::move(found->second);
        confirmations->erase(found);
      }
    }(runtime, peer_id, pending));
    const bool delivered = pending && pending->reply.send(matches).has_value();
    settle();
    return delivered;
  }

  std::optional<std::vector<std::string>> pending_words() {
    auto confirmations = run(runtime->pending_confirmations.read());
    auto found = confirmations->find(peer_id);
    if (found == confirmations->end()) return std::nullopt;
    return found->second.words;
  }

  // The scripted peer's side of the key exchange.
  crypto::PakeExchange peer_start(crypto::PakeSide side, std::string_view pin = "123456") {
    return crypto::pake_start(pin, side, peer_identity.public_key(), runtime->identity.public_key());
  }

  static std::vector<std::uint8_t> bytes_of(const JsonValue& message, std::string_view name) {
    auto bytes = pairing_message_bytes(message, name);
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  static std::vector<std::string> words_of(const crypto::PakeOutcome& outcome) {
    auto words = crypto::pairing_sas_words(outcome);
    return {words.begin(), words.end()};
  }

  // The peer as joiner, up to the words: it answers the commit and the reveal.
  std::optional<crypto::PakeOutcome> respond_as_joiner(std::string_view pin = "123456") {
    auto commit = one_signal("pake_commit");
    if (!commit) return std::nullopt;
    auto exchange = peer_start(crypto::PakeSide::B, pin);
    JsonValue::Object b;
    b.emplace("msg", pairing_bytes_json(exchange.message()));
    from_peer(message("pake_b", std::move(b)));
    auto reveal = one_signal("pake_a");
    if (!reveal) return std::nullopt;
    EXPECT_TRUE(crypto::pake_commitment_verify(bytes_of(*commit, "commit"), bytes_of(*reveal, "msg")));
    auto outcome = crypto::pake_finish(std::move(exchange), bytes_of(*reveal, "msg"), crypto::PakeSide::B);
    if (!outcome) return std::nullopt;
    JsonValue::Object conf;
    conf.emplace("confirm", pairing_bytes_json(outcome->own_tag));
    from_peer(message("pake_conf", std::move(conf)));
    return outcome;
  }

  // The peer as creator, up to the words.
  std::optional<crypto::PakeOutcome> create_as_creator(std::string_view pin = "123456") {
    auto exchange = peer_start(crypto::PakeSide::A, pin);
    const auto own = exchange.message();
    JsonValue::Object commit;
    commit.emplace("commit", pairing_bytes_json(crypto::pake_commitment(own)));
    from_peer(message("pake_commit", std::move(commit)));
    auto b = one_signal("pake_b");
    if (!b) return std::nullopt;
    auto outcome = crypto::pake_finish(std::move(exchange), bytes_of(*b, "msg"), crypto::PakeSide::A);
    if (!outcome) return std::nullopt;
    JsonValue::Object reveal;
    reveal.emplace("msg", pairing_bytes_json(own));
    reveal.emplace("confirm", pairing_bytes_json(outcome->own_tag));
    from_peer(message("pake_a", std::move(reveal)));
    auto conf = one_signal("pake_conf");
    if (!conf) return std::nullopt;
    EXPECT_TRUE(crypto::pake_confirm_verify(*outcome, bytes_of(*conf, "confirm")));
    return outcome;
  }

  void verdict(bool match) {
    JsonValue::Object members;
    members.emplace("match", match);
    from_peer(message("pake_verdict", std::move(members)));
  }

  std::shared_ptr<mesh::SignalingClient> client;
  std::optional<rt::QueueReceiver<std::string>> outgoing;
  std::vector<JsonValue> updates;
  identity::DeviceSigningKey peer_identity =
      identity::DeviceSigningKey::from_secret(std::array<std::uint8_t, 32>{9, 9, 9});
  std::vector<std::uint8_t> peer_key_bytes;
  proto::Uuid peer_id = proto::uuid_new_v4();
  std::shared_ptr<std::optional<Result>> result = std::make_shared<std::optional<Result>>();
};

}  // namespace orb::pairing::testing
