// Sealing to a recipient and opening as that recipient would.
#include "orb/crypto/sealed_box.h"

#include <gtest/gtest.h>

#include "support/diag_upload_opener.h"
#include "test_bytes.h"

namespace orb::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SealedBox, OnlyTheRecipientOpensIt) {
  const auto recipient = test::random_signing_keys();
  const auto someone_else = test::random_signing_keys();
  for (const Bytes& plaintext : {Bytes{}, Bytes{'h', 'i'}, Bytes(100000, 0x5a)}) {
    const auto box = sealed_box_seal(recipient.public_key, plaintext);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), plaintext.size() + kSealedBoxOverhead);
    EXPECT_EQ(orb::test::sealed_box_open(recipient.secret_key, *box), plaintext);
    EXPECT_EQ(orb::test::sealed_box_open(someone_else.secret_key, *box), std::nullopt);
  }
}

TEST(SealedBox, EverySealIsFresh) {
  const auto recipient = test::random_signing_keys();
  const Bytes plaintext = {1, 2, 3};
  const auto first = sealed_box_seal(recipient.public_key, plaintext);
  const auto second = sealed_box_seal(recipient.public_key, plaintext);
  ASSERT_TRUE(first && second);
  EXPECT_NE(Bytes(first->begin(), first->begin() + 32),
            Bytes(second->begin(), second->begin() + 32));
  EXPECT_NE(*first, *second);
}

TEST(SealedBox, AnyChangedByteFailsTheOpen) {
  const auto recipient = test::random_signing_keys();
  const auto box = sealed_box_seal(recipient.public_key, Bytes{'s', 'e', 'c', 'r', 'e', 't'});
  ASSERT_TRUE(box);
  for (std::size_t at = 0; at < box->size(); ++at) {
    Bytes changed = *box;
    changed[at] ^= 0x01;
    EXPECT_EQ(orb::test::sealed_box_open(recipient.secret_key, changed), std::nullopt) << at;
  }
}

TEST(SealedBox, RecipientKeysThatAreNotUsableCurvePoints) {
  const struct {
    const char* key_hex;
    const char* display;
  } cases[] = {
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "key exchange failed: invalid recipient identity key: not the encoding of a point on the "
       "curve"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "key exchange failed: invalid recipient identity key: y coordinate is not reduced modulo "
       "2^255 - 19"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "key exchange failed: invalid recipient identity key: a point of small order"},
  };
  for (const auto& c : cases) {
    const auto box = sealed_box_seal(test::array_from_hex<32>(c.key_hex), Bytes{1});
    ASSERT_FALSE(box) << c.key_hex;
    EXPECT_EQ(box.error().kind(), CryptoError::Kind::KeyExchange);
    EXPECT_EQ(box.error().display(), c.display);
  }
}

}  // namespace
}  // namespace orb::crypto
