/*
 * Drives sender_handshake as the initiator against a scripted peer, without sockets or real time.
 * Handshake runs the coroutine on its own io_context over a memory stream and a manual clock, and
 * exposes the frames it wrote; Responder takes the decoded first frame and builds a correctly
 * signed answer unless a case bends one field. The handshake must start before an answer is built,
 * because the signed transcript includes the initiator's ephemeral key. Cases cover faulty
 * answers, identity pinning, bytes after the answer and a wait that ends without one.
 */
#include "orb/share/stream/sender_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "orb/crypto/handshake.h"
#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"
#include "orb/share/transfer/memory_stream.h"
#include "orb/share/wire/payload_records.h"

namespace orb::share {
namespace {

using crypto::CipherSuite;
using crypto::HandshakeRole;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The secret is 32 copies of the seed, so equal seeds give the same device. Seed 1 is the sender
// under test, 2 the responder, 3 a different expected device and 9 a key whose secret the
// responder does not hold.
identity::DeviceSigningKey key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return identity::DeviceSigningKey::from_secret(secret);
}

std::array<std::uint8_t, 32> public_of(const identity::DeviceSigningKey& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.public_key().begin(), key.public_key().end(), out.begin());
  return out;
}

const proto::Uuid kTransfer{{0x10, 0x20, 0x30}};

// The frames the initiator wrote, decoded from what reached the responder.
std::vector<Frame> frames_in(const Bytes& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  // Fewer bytes than a header at the end are ignored, and a header that fails its check stops the
  // loop. Either way the caller sees a smaller frame count, which its size assertions catch.
  while (bytes.size() - at >= kFrameHeaderLen) {
    auto header = check_frame_header(
        std::span<const std::uint8_t, kFrameHeaderLen>(bytes.data() + at, kFrameHeaderLen));
    if (!header) break;
    at += kFrameHeaderLen;
    Frame frame{*header,
                Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + header->payload_len))};
    at += header->payload_len;
    frames.push_back(std::move(frame));
  }
  return frames;
}

Bytes frame_bytes(MessageType type, const Bytes& payload) {
  FrameHeader header;
  header.transfer_id = kTransfer;
  header.message_type = type;
  header.payload_len = payload.size();
  const auto raw = frame_header_encode(header);
  Bytes out(raw.begin(), raw.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A responder that answers like the real one, with one thing changed per case.
struct Responder {
  // Seed 2 is also what the pinning test expects for the chosen device; the two must change
  // together.
  identity::DeviceSigningKey identity = key_from(2);
  crypto::EphemeralKeyPair ephemeral = crypto::handshake_ephemeral_generate();
  std::optional<std::array<std::uint8_t, 32>> claimed_identity;  // in place of its own
  // Suite 0 is in the offer even without AES acceleration. An empty value leaves the choice out of
  // the payload.
  std::optional<std::uint8_t> chosen = 0;
  bool swap_ephemerals_in_transcript = false;
  // An empty value omits the signature; a number keeps that many leading bytes, so it must not
  // exceed the signature's own length.
  std::optional<std::size_t> signature_len = 64;
  // answer() leaves the hash it signed here, so a test can afterwards verify the sender's Auth and
  // derive the responder's session keys from it.
  crypto::TranscriptHash transcript{};

  // Builds the KeyExchange frame in the order the data depends on: identity and choice, then the
  // transcript over both sides' keys and the initiator's offer, then the signature over that
  // transcript.
  Bytes answer(const KeyExchangePayload& initiator) {
    const auto identity_key = claimed_identity.value_or(public_of(identity));
    // The transcript needs some suite number even when the payload will carry none, so the missing
    // choice is hashed as 0.
    const std::uint8_t choice = chosen.value_or(0);
    transcript = swap_ephemerals_in_transcript
                     ? crypto::handshake_transcript_hash(
                           ephemeral.public_key, initiator.ephemeral_public_key,
                           initiator.identity_public_key, identity_key, initiator.ciphers, choice)
                     : crypto::handshake_transcript_hash(
                           initiator.ephemeral_public_key, ephemeral.public_key,
                           initiator.identity_public_key, identity_key, initiator.ciphers, choice);
    KeyExchangePayload payload;
    payload.ephemeral_public_key = ephemeral.public_key;
    payload.identity_public_key = identity_key;
    payload.ciphers = {0};
    payload.cipher = chosen;
    // Signing uses the responder's real key even when claimed_identity names another one. The
    // signature is then genuine but cannot verify under the claimed key, which is what the case
    // without the secret relies on.
    if (signature_len) {
      const auto signature =
          crypto::handshake_sign(identity.keypair(), HandshakeRole::Responder, transcript);
      payload.signature =
          Bytes(signature.begin(), signature.begin() + static_cast<std::ptrdiff_t>(*signature_len));
    }
    return frame_bytes(MessageType::KeyExchange, key_exchange_payload_encode_vec(payload));
  }
};

// One sender under test with everything it needs. Members are initialised in declaration order, so
// buffer has to come after ends, whose first stream it wraps. Tests play the peer by pushing into
// that stream's incoming pipe and reading its outgoing one.
struct Handshake {
  boost::asio::io_context context;
  rt::ManualClock clock;
  rt::CancelToken cancel;
  std::pair<MemoryPeerStream, MemoryPeerStream> ends = memory_peer_stream_pair();
  FrameBuffer buffer{ends.first};
  identity::DeviceSigningKey own = key_from(1);
  std::shared_ptr<rt::testing::Outcome<tl::expected<HandshakeResult, ShareError>>> outcome;

  // Runs the coroutine until it can go no further, so on return the sender's KeyExchange is
  // already in the outgoing pipe. An empty expected key means there is no device to pin to.
  void start(std::optional<std::array<std::uint8_t, 32>> expected) {
    outcome = rt::testing::start(context,
                                 sender_handshake(buffer, kTransfer, own, expected, cancel, clock));
    rt::testing::settle(context);
  }
  // Decodes everything written since the start on each call, so the count is a running total: 1
  // after our KeyExchange, 2 once Auth has followed.
  std::vector<Frame> written() { return frames_in(ends.first.outgoing().contents()); }
  void push(const Bytes& bytes) {
    ends.first.incoming().push(bytes);
    rt::testing::settle(context);
  }
};

TEST(SenderHandshake, ARespondersFaultsEndItWithTheirOwnTexts) {
  // With suite 1 out of the offer, a responder choosing it is a fault. The override is scoped, so
  // it must stay alive for the whole loop.
  crypto::ScopedAesAccelerationOverride chacha_only(false);  // our offer is [0]
  // The expected text is taken from the suite check itself, given the same offer and choice, so
  // the case tests that the sender passes that error on under its crypto prefix.
  const std::string wrong_suite =
      ShareError::crypto(
          crypto::cipher_suite_check_choice(std::vector<std::uint8_t>{0}, 1).error().display())
          .display();
  struct Case {
    std::string name;
    std::function<void(Responder&)> change;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"our own identity key", [](Responder& r) { r.claimed_identity = public_of(key_from(1)); },
       "protocol error: responder claimed our own identity key (self-handshake rejected)"},
      {"no chosen suite", [](Responder& r) { r.chosen.reset(); },
       "protocol error: responder key exchange selected no cipher suite"},
      {"a suite we did not offer", [](Responder& r) { r.chosen = 1; }, wrong_suite},
      {"no signature", [](Responder& r) { r.signature_len.reset(); },
       "protocol error: responder key exchange missing/invalid signature"},
      {"a 63-byte signature", [](Responder& r) { r.signature_len = 63; },
       "protocol error: responder key exchange missing/invalid signature"},
      {"a transcript with the ephemeral keys swapped",
       [](Responder& r) { r.swap_ephemerals_in_transcript = true; },
       "crypto error: handshake authentication failed: identity signature did not verify: "
       "signature does not match the key and transcript"},
      {"a key claimed without its secret",
       [](Responder& r) { r.claimed_identity = public_of(key_from(9)); },
       "crypto error: handshake authentication failed: identity signature did not verify: "
       "signature does not match the key and transcript"},
  };
  // Each case gets a fresh handshake and responder with a single change. The own-key case also
  // carries a signature that cannot verify, so its expected text shows that the self-handshake
  // check comes before verification.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake run;
    run.start(std::nullopt);
    auto ours = run.written();
    ASSERT_EQ(ours.size(), 1u);
    auto initiator = transfer_payload_decode_key_exchange(ours[0].payload);
    ASSERT_TRUE(initiator.has_value());
    Responder responder;
    c.change(responder);
    run.push(responder.answer(*initiator));
    ASSERT_TRUE(run.outcome->done);
    ASSERT_FALSE(run.outcome->value->has_value());
    EXPECT_EQ(run.outcome->value->error().display(), c.failure);
    EXPECT_EQ(run.written().size(), 1u) << "no Auth after a failure";
  }
}

// The answer is valid in each case; just the expected key differs. Seed 2 matches the responder,
// seed 3 does not, and no seed skips the comparison but still completes the handshake.
TEST(SenderHandshake, PinsTheResponderToTheChosenDevice) {
  struct Case {
    std::string name;
    std::optional<std::uint8_t> expected_seed;  // none: no key known
    bool succeeds;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"the chosen device", 2, true, "responder identity pinned to chosen device"},
      {"no key known", std::nullopt, true, "no expected peer key — recipient pinning skipped"},
      {"another device", 3, false,
       "responder identity does not match chosen device — aborting (fail closed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture must be in place before the handshake runs, and a new one per case keeps the
    // count of one log line from including earlier cases.
    log::ScopedCapture capture;
    Handshake run;
    std::optional<std::array<std::uint8_t, 32>> expected;
    if (c.expected_seed) expected = public_of(key_from(*c.expected_seed));
    run.start(expected);
    auto initiator = transfer_payload_decode_key_exchange(run.written().at(0).payload);
    ASSERT_TRUE(initiator.has_value());
    Responder responder;
    run.push(responder.answer(*initiator));
    ASSERT_TRUE(run.outcome->done);
    EXPECT_EQ(capture.find(c.log).size(), 1u);
    auto& result = *run.outcome->value;
    if (!c.succeeds) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ShareError::recipient_mismatch());
      EXPECT_EQ(run.written().size(), 1u) << "fail closed: no Auth";
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // The identity is reported even when nothing was pinned, so a caller without an expected key
    // still learns who answered.
    EXPECT_EQ(result->peer_identity_key, public_of(responder.identity));
    const auto frames = run.written();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].header.message_type, MessageType::Auth);
    auto signature = auth_payload_decode(frames[1].payload);
    ASSERT_TRUE(signature.has_value());
    auto exact = auth_signature_from_payload(*signature);
    ASSERT_TRUE(exact.has_value());
    // Verified against the transcript the responder computed for itself, so this passes only if
    // both sides hashed the same keys, offer and choice in the same order.
    EXPECT_TRUE(crypto::handshake_verify_peer(public_of(run.own), HandshakeRole::Initiator,
                                              responder.transcript, *exact))
        << "the responder accepts our Auth";
    // Derives the keys from the other side, with the responder's ephemeral secret and the
    // initiator's public key. The directions cross: what the sender sends with is what the
    // responder receives with.
    auto theirs =
        crypto::session_keys_derive(responder.ephemeral.secret_key, initiator->ephemeral_public_key,
                                    HandshakeRole::Responder, responder.transcript);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(result->send_key, theirs->recv_key);
    EXPECT_EQ(result->receive_key, theirs->send_key);
  }
}

TEST(SenderHandshake, ReadsExactlyTheRespondersFrameAndLeavesTheRest) {
  Handshake run;
  run.start(std::nullopt);
  auto initiator = transfer_payload_decode_key_exchange(run.written().at(0).payload);
  ASSERT_TRUE(initiator.has_value());
  Responder responder;
  Bytes answer = responder.answer(*initiator);
  const Bytes later = frame_bytes(MessageType::Accept, {});
  answer.insert(answer.end(), later.begin(), later.end());
  // Both frames arrive in one push, so the handshake could take too much. Reading on through the
  // same buffer finds the Accept whether its bytes were already buffered or still in the stream.
  run.push(answer);
  ASSERT_TRUE(run.outcome->done && run.outcome->value->has_value());
  auto next = rt::testing::start(run.context, frame_read_message(run.buffer));
  rt::testing::settle(run.context);
  ASSERT_TRUE(next->done && next->value->has_value());
  EXPECT_EQ((*next->value)->header.message_type, MessageType::Accept);
}

TEST(SenderHandshake, TheWaitForTheResponderEnds) {
  struct Case {
    std::string name;
    std::function<void(Handshake&)> act;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a Reject instead", [](Handshake& r) { r.push(frame_bytes(MessageType::Reject, {})); },
       "protocol error: expected KeyExchange, got Reject"},
      {"closed without an answer",
       [](Handshake& r) {
         r.ends.first.incoming().finish();
         rt::testing::settle(r.context);
       },
       "connection lost: connection closed while reading header"},
      {"silence for 30 s",
       [](Handshake& r) {
         // The manual clock moves just when told to, and settle lets the coroutine notice. At 29 s
         // the wait must still be open; one more second reaches the 30 s limit exactly.
         r.clock.advance(29s);
         rt::testing::settle(r.context);
         EXPECT_FALSE(r.outcome->done) << "still waiting at 29 s";
         r.clock.advance(1s);
         rt::testing::settle(r.context);
       },
       "connection lost: timed out reading key exchange"},
      {"cancelled",
       [](Handshake& r) {
         r.cancel.cancel();
         rt::testing::settle(r.context);
       },
       "transfer cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake run;
    run.start(std::nullopt);
    // The handshake is already waiting for the answer here, so each act interrupts a pending read
    // and not one about to begin.
    c.act(run);
    ASSERT_TRUE(run.outcome->done);
    ASSERT_FALSE(run.outcome->value->has_value());
    EXPECT_EQ(run.outcome->value->error().display(), c.failure);
  }
}

}  // namespace
}  // namespace orb::share
