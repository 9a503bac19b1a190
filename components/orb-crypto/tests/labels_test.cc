// The labels are the contract between devices. These vectors were computed by an
// independent implementation from the texts below; a change to any label (or to how it
// is used) changes an output here and fails the test.

#include "orb/crypto/labels.h"

#include <gtest/gtest.h>

#include "orb/crypto/handshake.h"
#include "orb/crypto/pake.h"
#include "orb/crypto/sas_words.h"
#include "pake_internal.h"
#include "sealed_box_internal.h"
#include "test_bytes.h"

namespace orb::crypto {
namespace {

using test::to_hex;

std::vector<std::uint8_t> counting(std::size_t length, std::uint8_t from = 0) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i)
    out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

TEST(Labels, TextsAndLengths) {
  const struct {
    std::string_view label;
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {labels::kSas, "veltrino pairing sas v1", 23},
      {labels::kPakeCommit, "veltrino pake commit v1", 23},
      {labels::kPakeConfirmInitiator, "veltrino pake confirm initiator v1", 34},
      {labels::kPakeConfirmResponder, "veltrino pake confirm responder v1", 34},
      {labels::kPakePassword, "veltrino pake password v1", 25},
      {labels::kSealedBox, "veltrino sealed box v1", 22},
      {labels::kHandshakeTranscript, "veltrino handshake v1", 21},
      {labels::kHandshakeSignature, "veltrino handshake sig", 22},
      {labels::kSessionSend, "veltrino send", 13},
      {labels::kSessionRecv, "veltrino recv", 13},
      {labels::kNetObserve, "veltrino-net-observe-v1:", 24},
  };
  ASSERT_EQ(std::size(cases), labels::kAll.size());
  for (const auto& c : cases) {
    EXPECT_EQ(c.label, c.text);
    EXPECT_EQ(c.label.size(), c.length) << c.text;
  }
}

TEST(Labels, SasVector) {
  const auto key = counting(32);
  EXPECT_EQ(sas_derive_words(key), (SasWords{"dinosaur", "stadium", "arctic"}));
  EXPECT_EQ(sas_derive_words({}), (SasWords{"radar", "needle", "quiet"}));
}

TEST(Labels, PakeCommitmentAndTagVectors) {
  auto message = counting(33, 0xff);
  message[0] = 0x41;
  EXPECT_EQ(to_hex(pake_commitment(message)),
            "52848faaa66b840619ef683d27c1708c2c4006961c674b33e3acaaa8901ef63e");
  const auto key = test::array_from_hex<32>(to_hex(counting(32)));
  const PakeTags tags = pake_confirmation_tags(key);
  EXPECT_EQ(to_hex(tags.initiator),
            "a1974a8659eda22c5c00297c3a5d98f8108573ffe56fab9079dd4d6bc063fa3f");
  EXPECT_EQ(to_hex(tags.responder),
            "142f7175f484af1cb8ee0af06ba0b78591030696fb833574b94ede51a9227a8f");
}

TEST(Labels, HandshakeVectors) {
  const TranscriptHash transcript = handshake_transcript_hash(
      test::filled<32>(0x11), test::filled<32>(0x22), test::filled<32>(0x33),
      test::filled<32>(0x44), std::vector<std::uint8_t>{1, 0}, 1);
  EXPECT_EQ(to_hex(transcript), "b8915a6b8568270bd1d865debec09061a84d9b37790987e93468664185d6d91b");

  const auto own_secret = test::array_from_hex<32>(to_hex(counting(32)));
  const auto peer_public =
      test::array_from_hex<32>("358072d6365880d1aeea329adf9121383851ed21a28e3b75e965d0d2cd166254");
  const auto initiator =
      session_keys_derive(own_secret, peer_public, HandshakeRole::Initiator, transcript);
  ASSERT_TRUE(initiator);
  EXPECT_EQ(to_hex(initiator->send_key),
            "32fe20e870147189e49d39b4be8ca6d8bf947a1f6e36f3bef4eba1b918217f55");
  EXPECT_EQ(to_hex(initiator->recv_key),
            "a390b080cf9eee85ec921f19d7361cbc6de529d3d6a2717aecd59d7a724717a4");
  const auto responder =
      session_keys_derive(own_secret, peer_public, HandshakeRole::Responder, transcript);
  ASSERT_TRUE(responder);
  EXPECT_EQ(responder->send_key, initiator->recv_key);
  EXPECT_EQ(responder->recv_key, initiator->send_key);
}

TEST(Labels, SealedBoxVector) {
  const auto recipient = test::signing_keys_from_seed(0x66);
  ASSERT_EQ(to_hex(recipient.public_key),
            "34b4d9043156cb6dcf0beb0a2949b7559c940d2bcb6dbe8c53a9b30278e3a746");
  const auto box = sealed_box_seal_with_ephemeral(recipient.public_key, test::bytes_of("veltrino"),
                                                  test::filled<32>(0x55));
  ASSERT_TRUE(box);
  EXPECT_EQ(to_hex(*box),
            "38ab664bd86f77d7e66bdd9ae0792913a94fd8b33a1260027e4b46c1f4884c67"
            "d1d246b9cbee6d79d62581821f4070db38db2d2bd2138f03");
}

}  // namespace
}  // namespace orb::crypto
