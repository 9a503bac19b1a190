// Every payload record against bytes typed from the field tables (not made by the
// encoder): each encodes to its bytes and decodes back. Lengths from a peer never
// reach an allocation before they are checked.
#include "orb/share/wire/payload_records.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "offer_bytes.h"

namespace orb::share {
namespace {

using proto::IoErrorKind;
using testing::concat;
using testing::hex;
using testing::kMinimalOffer;
using testing::minimal_offer;

// These bytes go on the wire in the order typed here, after an 8-byte length of 16.
const proto::Uuid kTransfer{{0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x49, 0x08, 0x87, 0x06, 0x05, 0x04,
                             0x03, 0x02, 0x01, 0x00}};

// N cannot be deduced from the argument, so callers name it, as in repeated<32>(0x11).
template <std::size_t N>
std::array<std::uint8_t, N> repeated(std::uint8_t value) {
  std::array<std::uint8_t, N> bytes;
  bytes.fill(value);
  return bytes;
}

TEST(TransferOffer, TheMinimalOfferIs85BytesAndDecodesBack) {
  EXPECT_EQ(kMinimalOffer.size(), 85u);
  EXPECT_EQ(transfer_offer_encode_vec(minimal_offer()), kMinimalOffer);
  // The length is computed by a separate function, so it is checked against the encoder's real
  // output here and again with the optional fields filled.
  EXPECT_EQ(transfer_offer_encoded_len(minimal_offer()), 85u);
  EXPECT_EQ(transfer_payload_decode_offer(kMinimalOffer), minimal_offer());
}

TEST(TransferOffer, EveryOptionalFieldPresent) {
  // Starting from the minimal offer leaves the required fields as they were, so the differences in
  // the bytes below come from the optional ones.
  TransferOffer offer = minimal_offer();
  offer.preview = std::vector<std::uint8_t>{0x89, 0x50, 0x4e};
  offer.compression = Compression::Zstd;
  offer.relative_path = "d/a";
  offer.manifest = {{{"a", 1000}, {"c", 5}}};
  // Integers are little-endian: the size 1000 is e8 03 followed by zeros. Strings and lists carry
  // an 8-byte length or count, an optional field a one-byte tag of 00 or 01, and the compression a
  // 4-byte index. The 16 nonce bytes at the end have no length in front, unlike the device id.
  const auto bytes =
      hex("01 00 00 00 00 00 00 00  61  e8 03 00 00 00 00 00 00  00 00 04 00"
          " 01 00 00 00 00 00 00 00"
          " 10 00 00 00 00 00 00 00  6f 1c 9a 52 3b 4d 4e 8f 9a 0b 1c 2d 3e 4f 5a 6b"
          " 01 00 00 00 00 00 00 00  62"
          " 01  03 00 00 00 00 00 00 00  89 50 4e"  // preview
          " 01 00 00 00"                            // compression Zstd
          " 01  03 00 00 00 00 00 00 00  64 2f 61"  // relative_path "d/a"
          " 01  02 00 00 00 00 00 00 00"            // manifest of 2
          "     01 00 00 00 00 00 00 00  61  e8 03 00 00 00 00 00 00"
          "     01 00 00 00 00 00 00 00  63  05 00 00 00 00 00 00 00"
          " a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af");
  // The 85 bytes already include the tags of absent fields and the compression index. The preview
  // and the path each add a length and 3 bytes, the manifest a count and two entries of 8 + 1 + 8
  // bytes: 85 + 11 + 11 + 8 + 34 = 149.
  EXPECT_EQ(bytes.size(), 85u + (8 + 3) + (8 + 3) + 8 + 2 * (16 + 1));
  EXPECT_EQ(transfer_offer_encode_vec(offer), bytes);
  EXPECT_EQ(transfer_offer_encoded_len(offer), bytes.size());
  EXPECT_EQ(transfer_payload_decode_offer(bytes), offer);
}

TEST(TransferOffer, BytesAfterTheLastFieldAreIgnored) {
  EXPECT_EQ(transfer_payload_decode_offer(concat({kMinimalOffer, hex("ff ff ff")})),
            minimal_offer());
}

TEST(TransferOffer, LengthsBeyondThePayloadFailWithoutAllocating) {
  // A preview claiming 2^63 bytes ends as an unexpected end; a manifest claiming 2^62
  // entries is refused by its count. Neither is allocated or reserved.
  auto huge_preview = kMinimalOffer;
  // What is cut off is 23 bytes: the preview tag, 4 of compression, the path tag, the manifest tag
  // and the 16-byte nonce. The next byte appended is therefore read as the preview tag.
  huge_preview.resize(62);  // up to and including the sender name
  // Tag 01, then a length whose highest byte, the last one, is 80: 2^63.
  const auto preview_claim = concat({huge_preview, hex("01 00 00 00 00 00 00 00 80")});
  EXPECT_EQ(transfer_payload_decode_offer(preview_claim).error().kind(),
            IoErrorKind::UnexpectedEof);

  // No preview, compression 0, no path, then a manifest tag and a count with 40 as its highest
  // byte: 2^62.
  const auto manifest_claim =
      concat({huge_preview, hex("00  00 00 00 00  00  01  00 00 00 00 00 00 00 40")});
  EXPECT_EQ(transfer_payload_decode_offer(manifest_claim).error().kind(), IoErrorKind::InvalidData);

  // The same check for a standalone manifest: it claims 2^63 - 1 files and holds one. InvalidData,
  // not an unexpected end, shows that the count was refused before the files ran out.
  const auto manifest = concat({hex("10 00 00 00 00 00 00 00"),
                                std::vector(kTransfer.bytes.begin(), kTransfer.bytes.end()),
                                hex("ff ff ff ff ff ff ff 7f"), kMinimalOffer});
  EXPECT_EQ(manifest_decode(manifest).error().kind(), IoErrorKind::InvalidData);
}

// The count is checked before any file: at the limit a manifest decodes, one file more is
// refused with the count in the text, even when no file follows it.
TEST(Manifest, TheFileCountIsBoundedBeforeAnyFileIsRead) {
  // Builds only the front of a manifest, 32 bytes: the id's length, the id and the count. Any
  // files must be appended by the caller.
  const auto header = [](std::uint64_t count) {
    std::vector<std::uint8_t> bytes = hex("10 00 00 00 00 00 00 00");  // the id's length
    bytes.insert(bytes.end(), kTransfer.bytes.begin(), kTransfer.bytes.end());
    for (int i = 0; i < 8; ++i)
      bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    return bytes;
  };
  // The limit itself is accepted. With 85 bytes per file this input is 32 + 10000 * 85 = 850032
  // bytes.
  std::vector<std::uint8_t> at_limit = header(kManifestFileLimit);
  for (std::uint64_t i = 0; i < kManifestFileLimit; ++i) {
    at_limit.insert(at_limit.end(), kMinimalOffer.begin(), kMinimalOffer.end());
  }
  const auto decoded = manifest_decode(at_limit);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->files.size(), kManifestFileLimit);

  struct Case {
    std::uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {kManifestFileLimit + 1, "a manifest of 10001 files exceeds the 10000-file limit"},
      {185000, "a manifest of 185000 files exceeds the 10000-file limit"},
  };
  for (const Case& c : cases) {
    // Nothing follows the count here, so a decoder that read files first would report an
    // unexpected end instead of InvalidData.
    const auto refused = manifest_decode(header(c.count));
    ASSERT_FALSE(refused) << c.count;
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidData);
    EXPECT_NE(refused.error().display().find(c.text), std::string::npos)
        << refused.error().display();
  }
}

TEST(TransferOffer, CompressionIndexesZeroAndOne) {
  auto zstd = kMinimalOffer;
  // Byte 62 is the preview tag, so the index fills bytes 63 to 66. It is little-endian, and
  // setting its first byte to 1 makes the whole index 1.
  zstd[63] = 0x01;  // first byte of the compression index
  EXPECT_EQ(transfer_payload_decode_offer(kMinimalOffer)->compression, Compression::None);
  EXPECT_EQ(transfer_payload_decode_offer(zstd)->compression, Compression::Zstd);
}

TEST(OfferIdentityKey, DeviceIdXorNonce) {
  const TransferOffer offer = minimal_offer();
  // The first byte is 6f from the device id XOR a0 from the nonce, which is cf; the last is 6b XOR
  // af, which is c4.
  EXPECT_EQ(offer_identity_key(offer),
            (std::array<std::uint8_t, 16>{0xcf, 0xbd, 0x38, 0xf1, 0x9f, 0xe8, 0xe8, 0x28, 0x32,
                                          0xa2, 0xb6, 0x86, 0x92, 0xe2, 0xf4, 0xc4}));
  TransferOffer again = offer;
  // The key ignores the other fields, so a changed name keeps the identity, while a single changed
  // nonce bit below makes a new one.
  again.file_name = "other name, same send";
  EXPECT_EQ(offer_identity_key(again), offer_identity_key(offer));
  TransferOffer next_send = offer;
  next_send.send_nonce[15] ^= 0x01;
  EXPECT_NE(offer_identity_key(next_send), offer_identity_key(offer));
}

// Leaves the signature and the chosen cipher unset; the responder's payload is made from this one
// by filling them in.
KeyExchangePayload initiator_key_exchange() {
  KeyExchangePayload payload;
  payload.ephemeral_public_key = repeated<32>(0x11);
  payload.identity_public_key = repeated<32>(0x22);
  payload.ciphers = {0, 1};
  return payload;
}

TEST(KeyExchangePayload, TheInitiatorsWithoutOptionsAndTheRespondersWithThem) {
  const auto keys =
      concat({std::vector<std::uint8_t>(32, 0x11), std::vector<std::uint8_t>(32, 0x22)});
  // The two 32-byte keys have no length in front. Then come 00 for no signature, a count of 2 with
  // the ciphers 00 and 01, and 00 for no chosen cipher.
  const auto initiator = concat({keys, hex("00  02 00 00 00 00 00 00 00  00 01  00")});
  EXPECT_EQ(initiator.size(), 64u + 1 + 8 + 2 + 1);
  EXPECT_EQ(key_exchange_payload_encode_vec(initiator_key_exchange()), initiator);
  EXPECT_EQ(transfer_payload_decode_key_exchange(initiator), initiator_key_exchange());

  KeyExchangePayload responder = initiator_key_exchange();
  responder.signature = std::vector<std::uint8_t>(64, 0x33);
  responder.ciphers = {1};
  responder.cipher = 1;
  const auto responder_bytes =
      concat({keys, hex("01  40 00 00 00 00 00 00 00"), std::vector<std::uint8_t>(64, 0x33),
              hex("01 00 00 00 00 00 00 00  01  01 01")});
  // The signature takes a tag, an 8-byte length and 64 bytes. The list takes its count and one
  // cipher, the chosen cipher a tag and its value: 64 + 73 + 8 + 1 + 2 = 148.
  EXPECT_EQ(responder_bytes.size(), 64u + (9 + 64) + 8 + 1 + 2);
  EXPECT_EQ(key_exchange_payload_encode_vec(responder), responder_bytes);
  EXPECT_EQ(key_exchange_payload_encoded_len(responder), responder_bytes.size());
  EXPECT_EQ(transfer_payload_decode_key_exchange(responder_bytes), responder);
}

TEST(AuthPayload, ASixtyFourByteSignatureAsAByteString) {
  const auto signature = repeated<64>(0x5c);
  const auto bytes = concat({hex("40 00 00 00 00 00 00 00"), std::vector<std::uint8_t>(64, 0x5c)});
  EXPECT_EQ(auth_payload_encode(signature), bytes);
  auto decoded = auth_payload_decode(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(auth_signature_from_payload(*decoded), signature);

  // A signature one byte short still decodes, because its length prefix of 3f matches the 63 bytes
  // that follow. The size is enforced only when the signature is taken from the payload, and that
  // error is a protocol error.
  const auto short_signature = auth_payload_decode(
      concat({hex("3f 00 00 00 00 00 00 00"), std::vector<std::uint8_t>(63, 1)}));
  ASSERT_TRUE(short_signature);
  EXPECT_EQ(auth_signature_from_payload(*short_signature).error().display(),
            "protocol error: initiator signature wrong length");
}

TEST(FixedRecords, ResumeResumeAckAndDone) {
  const ResumePayload resume{3, repeated<32>(0x7e)};
  // An 8-byte little-endian number, then 32 raw bytes without a length: 40 bytes in total.
  const auto resume_bytes =
      concat({hex("03 00 00 00 00 00 00 00"), std::vector<std::uint8_t>(32, 0x7e)});
  EXPECT_EQ(resume_payload_encode(resume), resume_bytes);
  EXPECT_EQ(transfer_payload_decode_resume(resume_bytes), resume);
  EXPECT_EQ(transfer_payload_decode_resume(concat({resume_bytes, hex("ee")})), resume)
      << "41 bytes decode from the first 40";

  // Eight different bytes, so a wrong byte order cannot pass unnoticed.
  const ResumeAckPayload ack{0x0102030405060708};
  const auto ack_bytes = hex("08 07 06 05 04 03 02 01");
  EXPECT_EQ(resume_ack_payload_encode(ack), ack_bytes);
  EXPECT_EQ(resume_ack_payload_decode(ack_bytes), ack);

  const DonePayload done{repeated<32>(0xd0)};
  const auto done_bytes = std::vector<std::uint8_t>(32, 0xd0);
  EXPECT_EQ(done_payload_encode(done), done_bytes);
  EXPECT_EQ(done_payload_decode(done_bytes), done);
  // One byte less than the record's 32 is an unexpected end, not a shorter or padded value. The
  // two bytes given below for an 8-byte number fail the same way.
  EXPECT_EQ(done_payload_decode(std::span(done_bytes).first(31)).error().kind(),
            IoErrorKind::UnexpectedEof);
  EXPECT_EQ(resume_ack_payload_decode(hex("01 02")).error().kind(), IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace orb::share
