// The receiver's handshake against a scripted sender over the in-memory streams, run
// as the session runs it: what it refuses, with which text, and whether anything was
// written back before the refusal. Nothing of a refused sender reaches routing.
#include "orb/share/stream/receiver_handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "receiver_rig.h"
#include "support/temp_dir.h"

namespace orb::share {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::ReceiverRig;
using testing::ScriptedSender;

Bytes key_exchange(const identity::DeviceIdentity& as, std::vector<std::uint8_t> ciphers) {
  KeyExchangePayload payload;
  payload.ephemeral_public_key.fill(9);
  std::copy(as.public_key().begin(), as.public_key().end(), payload.identity_public_key.begin());
  payload.ciphers = std::move(ciphers);
  return key_exchange_payload_encode_vec(payload);
}

// The handshake refuses before anything is offered: an Offer first, our own key, only
// unknown ciphers (no reply at all), an Auth signature of the wrong length.
TEST(ReceiverHandshake, RefusesWhatDoesNotProveTheSender) {
  rt::SteadyClock clock;
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(ScriptedSender&, const identity::DeviceIdentity&)> script;
    ShareError::Kind kind;
    std::string text;
    bool replied;
  };
  auto auth_of = [](std::size_t len) {
    return [len](ScriptedSender& s, const identity::DeviceIdentity&) -> asio::awaitable<void> {
      const Bytes hello = key_exchange(*testing::identity_from(7), Bytes(1, 1));
      co_await s.send(MessageType::KeyExchange, hello);
      (void)co_await s.read();
      Bytes payload(8 + len, 0);
      payload[0] = static_cast<std::uint8_t>(len);
      co_await s.send(MessageType::Auth, payload);
    };
  };
  const std::vector<Case> cases = {
      {"Offer first",
       [](ScriptedSender& s, const identity::DeviceIdentity& r) -> asio::awaitable<void> {
         co_await s.offer(testing::offer_for("a", 1, r.id));
       },
       ShareError::Kind::Protocol, "expected KeyExchange, got Offer", false},
      {"our own key",
       [](ScriptedSender& s, const identity::DeviceIdentity& r) -> asio::awaitable<void> {
         const Bytes hello = key_exchange(r, Bytes(1, 1));
         co_await s.send(MessageType::KeyExchange, hello);
       },
       ShareError::Kind::Protocol, "peer claimed our own identity key (self-handshake rejected)",
       false},
      {"only unknown ciphers",
       [](ScriptedSender& s, const identity::DeviceIdentity&) -> asio::awaitable<void> {
         const Bytes hello = key_exchange(*testing::identity_from(7), Bytes(1, 200));
         co_await s.send(MessageType::KeyExchange, hello);
       },
       ShareError::Kind::Crypto, "", false},
      {"Auth of 63 bytes", auth_of(63), ShareError::Kind::Protocol,
       "initiator signature wrong length", true},
      {"Auth of 65 bytes", auth_of(65), ShareError::Kind::Protocol,
       "initiator signature wrong length", true},
      {"Auth that does not verify", auth_of(64), ShareError::Kind::Crypto, "", true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    orb::test::TempDir dir("recv");
    ReceiverRig rig(dir.path(), clock);
    auto result = rig.run([&](ScriptedSender& s) { return t.script(s, *rig.receiver); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), t.kind) << result.error().display();
    if (!t.text.empty()) {
      EXPECT_EQ(result.error().text(), t.text);
    }
    EXPECT_EQ(rig.received.size(), t.replied ? 1u : 0u);
    EXPECT_FALSE(rig.seen);
  }
}

}  // namespace
}  // namespace orb::share
