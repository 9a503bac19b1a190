/*
 * Checks the texts that QUIC failures produce and the decision on which peer key to accept. The
 * display tests fill QuicError values by hand and compare whole strings, so a nested TLS or key
 * rejection must print its own text after the outer one. The key tests pass an encoded public key
 * to quic_peer_key_check and expect either a key or a rejection, not both. The last test logs
 * rejections and reads the lines back from a capture. Keys come from key_from, whose counting
 * bytes make the short ids easy to work out by hand.
 */
#include "orb/mesh/quic/error.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"

namespace orb::mesh {
namespace {

// Bytes count up from `first`, the cast wrapping past 0xff, and then byte 31 is overwritten with
// `last`. So key_from(1, 0) and key_from(1, 9) agree in bytes 0 to 30 and differ only in the final
// one.
QuicKey key_from(std::uint8_t first, std::uint8_t last = 0) {
  QuicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  key[31] = last;
  return key;
}

TEST(QuicError, EveryKindShowsItsFixedText) {
  const QuicKey a = key_from(0x01);
  const QuicKey b = key_from(0xa0);
  QuicError config = QuicError::of(QuicErrorKind::Config);
  config.config = TlsConfigError{TlsConfigErrorKind::CredentialUnusable,
                                 "device key exposed no public key encoding"};
  QuicError bind = QuicError::with_detail(QuicErrorKind::Bind, "Address already in use");
  bind.address = "0.0.0.0:40000";
  QuicError connect = QuicError::with_detail(QuicErrorKind::Connect, "the endpoint is closed");
  connect.address = "[fd00::12]:40000";
  // Nothing sets an attempt count on this value, which is why the expected text below says 0
  // attempts.
  QuicError punch = QuicError::of(QuicErrorKind::PunchFailed);
  QuicError refused = QuicError::of(QuicErrorKind::PeerRefused);
  // The expected key comes first and the received one second; swapping them would swap the two ids
  // in the message. Only eight bytes of each are printed: 01 to 08 for `a`, a0 to a7 for `b`.
  refused.rejection = PeerKeyRejection{PeerKeyRejectionKind::Mismatch, a, b};
  QuicError library = QuicError::of(QuicErrorKind::Config);
  library.config = TlsConfigError{TlsConfigErrorKind::LibraryRejected, "bad priority"};
  QuicError quic_unusable = QuicError::of(QuicErrorKind::Config);
  quic_unusable.config = TlsConfigError{TlsConfigErrorKind::QuicUnusable, "no cipher"};

  const std::pair<QuicError, std::string> cases[] = {
      {config,
       "QUIC configuration is unusable: device key is not usable as a TLS credential: device key "
       "exposed no public key encoding"},
      {library, "QUIC configuration is unusable: GnuTLS rejected the TLS configuration: bad priority"},
      {quic_unusable,
       "QUIC configuration is unusable: TLS configuration is unusable for QUIC: no cipher"},
      {bind, "could not bind a QUIC endpoint to 0.0.0.0:40000: Address already in use"},
      {connect, "could not start dialing [fd00::12]:40000: the endpoint is closed"},
      {QuicError::with_detail(QuicErrorKind::Handshake, "timed out"), "QUIC handshake failed: timed out"},
      {QuicError::with_detail(QuicErrorKind::Stream, "the connection timed out"),
       "QUIC stream failed: the connection timed out"},
      {QuicError::of(QuicErrorKind::EndpointClosed),
       "the QUIC endpoint is no longer accepting connections"},
      {QuicError::of(QuicErrorKind::NoCandidates),
       "the peer offered no candidate address worth dialing"},
      {QuicError::of(QuicErrorKind::NoLocalAddress),
       "this device has no local address to bind a QUIC endpoint to"},
      {QuicError::of(QuicErrorKind::NoSharedFamily),
       "no local endpoint shares an address family with the peer's candidates"},
      {punch, "none of the 0 punch attempts completed a QUIC handshake"},
      {QuicError::with_detail(QuicErrorKind::Relay, "allocation refused"),
       "the relay could not carry a QUIC endpoint: allocation refused"},
      {QuicError::of(QuicErrorKind::NoPeerKey), "QUIC handshake completed without a proven peer key"},
      {refused,
       "QUIC peer identity refused after the handshake: expected device 0102030405060708, got "
       "a0a1a2a3a4a5a6a7"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(quic_error_display(error), text);
  }
}

TEST(QuicError, ShortKeyIdIsTheFirstEightBytesInLowerCaseHex) {
  QuicKey key{};
  // Bytes 0 and 7 are the two ends of the id: 0x0f shows that a leading zero digit is kept, 0xab
  // that letters are lower case.
  key[0] = 0x0f;
  key[7] = 0xab;
  EXPECT_EQ(key_short_hex(key), "0f000000000000ab");
  // Keys that differ only after their eighth byte show the same id.
  EXPECT_EQ(key_short_hex(key_from(1, 0)), key_short_hex(key_from(1, 9)));
  // A mismatch between two such keys prints the same id twice, so equal ids in this message do not
  // mean equal keys.
  const PeerKeyRejection same{PeerKeyRejectionKind::Mismatch, key_from(1, 0), key_from(1, 9)};
  EXPECT_EQ(same.display(), "expected device 0102030405060708, got 0102030405060708");
}

TEST(QuicPeerKeyCheck, DecidesOnThePresentedCredential) {
  const QuicKey own = key_from(0x10);
  const QuicKey expected = key_from(0x40);
  const QuicKey other = key_from(0x70);
  // Copied into a vector because the rows below need encodings one byte shorter and one byte
  // longer than the valid 44.
  auto spki = [](const QuicKey& key) {
    auto bytes = ed25519_spki(key);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  auto other_algorithm = spki(other);
  other_algorithm[8] = 0x71;  // X448's identifier, same length
  auto shorter = spki(other);
  shorter.pop_back();
  auto longer = spki(other);
  longer.push_back(0);
  // No `expected` means no pin, and no `rejection` means the key must be accepted. The row with
  // `own` as the pin fixes the precedence: the own key is refused even when it matches the pin.
  struct Case {
    std::string name;
    std::optional<QuicKey> expected;
    std::vector<std::uint8_t> presented;
    std::optional<PeerKeyRejectionKind> rejection;
  };
  const std::vector<Case> cases = {
      {"43 bytes", std::nullopt, shorter, PeerKeyRejectionKind::NotEd25519},
      {"45 bytes", std::nullopt, longer, PeerKeyRejectionKind::NotEd25519},
      {"another algorithm", std::nullopt, other_algorithm, PeerKeyRejectionKind::NotEd25519},
      {"nothing presented", std::nullopt, {}, PeerKeyRejectionKind::NotEd25519},
      {"own key", std::nullopt, spki(own), PeerKeyRejectionKind::OwnKey},
      {"own key also expected", own, spki(own), PeerKeyRejectionKind::OwnKey},
      {"any other key without a pin", std::nullopt, spki(other), std::nullopt},
      {"the pinned key", expected, spki(expected), std::nullopt},
      {"another key than the pinned one", expected, spki(other), PeerKeyRejectionKind::Mismatch},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result = quic_peer_key_check(PeerKeyCheck{own, test.expected}, test.presented);
    if (test.rejection) {
      ASSERT_TRUE(result.rejection);
      EXPECT_EQ(result.rejection->kind, *test.rejection);
      EXPECT_FALSE(result.key);
    } else {
      ASSERT_TRUE(result.key);
      EXPECT_FALSE(result.rejection);
    }
    // An accepted row holds no rejection and compares unequal here, so the dereferences below run
    // only after the assertion above has passed.
    if (test.rejection == PeerKeyRejectionKind::Mismatch) {
      EXPECT_EQ(result.rejection->expected, expected);
      EXPECT_EQ(result.rejection->got, other);
    }
  }
}

TEST(QuicPeerKeyCheck, RefusalLinesNameTheRoleAndTheReason) {
  const QuicKey expected = key_from(0x40);
  const QuicKey got = key_from(0x70);
  const std::tuple<PeerKeyRejection, std::string, std::string> cases[] = {
      {PeerKeyRejection{PeerKeyRejectionKind::NotEd25519, {}, {}}, "server", "not_ed25519"},
      {PeerKeyRejection{PeerKeyRejectionKind::OwnKey, {}, {}}, "client", "self_handshake"},
      {PeerKeyRejection{PeerKeyRejectionKind::Mismatch, expected, got}, "client", "pin_mismatch"},
  };
  for (const auto& [rejection, role, reason] : cases) {
    // Made anew for each row, so the single line expected below can only come from this row's
    // call.
    log::ScopedCapture capture;
    quic_peer_key_reject_log(rejection, role);
    const auto lines = capture.find("rejected QUIC peer credential");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "orb_mesh::connection::quic::config");
    EXPECT_EQ(lines[0].field("role"), role);
    EXPECT_EQ(lines[0].field("reason"), reason);
    if (reason == "pin_mismatch") {
      EXPECT_EQ(lines[0].field("expected"), "4041424344454647");
      EXPECT_EQ(lines[0].field("got"), "7071727374757677");
    } else {
      // These kinds carry zeroed keys, and the line must leave the field out rather than log an id
      // of zeros.
      EXPECT_FALSE(lines[0].field("expected"));
    }
  }
}

}  // namespace
}  // namespace orb::mesh
