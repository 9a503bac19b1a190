/*
 * Checks the STUN codec against bytes known beforehand: the RFC 5769 samples, attribute bodies
 * spelled out in hex, and a table of well-formed and broken messages for the parser. The samples
 * go through covered_prefix so that the HMAC and the fingerprint can be recomputed from raw bytes,
 * while most build tests start from fixed_id, add attributes one after another and often feed the
 * finished message back to stun_message_parse. Integrity has to be added after the attributes it
 * covers, and stun_message_finish comes last because it appends FINGERPRINT. The file-level byte
 * vectors are constant, and tests that change bytes work on copies.
 */
#include "orb/stun/stun_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "message_checks.h"

namespace orb::stun {
namespace {

using testing::hex;
using testing::text_bytes;

// Takes either family despite its name: make_address picks IPv4 or IPv6 from the text, and several
// tests pass IPv6 literals. Text that is no address makes it throw.
SocketAddress v4(const char* address, std::uint16_t port) {
  return {boost::asio::ip::make_address(address), port};
}

// The bytes of a message with a fixed transaction id, so the XOR addresses are known.
StunMessage fixed_id(std::uint16_t type) {
  // stun_message_new draws a new id each time. Overwriting it matters for IPv6, where the last 12
  // address bytes are masked with the id, so golden bytes would otherwise change from run to run.
  StunMessage message = stun_message_new(type);
  message.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return message;
}

// Puts a 20-byte header in front of a body that may be broken on purpose. The length field is the
// body's size exactly as given, with no rounding to four, so a 6-byte body is announced as 00 06.
// No integrity or fingerprint is added.
std::vector<std::uint8_t> with_header(std::uint16_t type, const std::vector<std::uint8_t>& body,
                                      const TransactionId& id = {}) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type >> 8),
                                static_cast<std::uint8_t>(type),
                                static_cast<std::uint8_t>(body.size() >> 8),
                                static_cast<std::uint8_t>(body.size()),
                                0x21,
                                0x12,
                                0xA4,
                                0x42};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- RFC 5769 sample messages, typed from the RFC. ---

// 2.1: a request with a short-term credential (the key is the password itself).
const std::vector<std::uint8_t> kSampleRequest = hex(R"(
  00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
  00 24 00 04 6e 00 01 ff
  80 29 00 08 93 2f f9 b1 51 26 3b 36
  00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
  00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
  80 28 00 04 e5 7a 3b cf)");
// 2.2: an IPv4 response, mapped address 192.0.2.1:32853.
const std::vector<std::uint8_t> kSampleResponseV4 = hex(R"(
  01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 08 00 01 a1 47 e1 12 a6 43
  00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
  80 28 00 04 c0 7d 4c 96)");
// 2.3: an IPv6 response, mapped address [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const std::vector<std::uint8_t> kSampleResponseV6 = hex(R"(
  01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
  00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
  80 28 00 04 c8 fb 0b 4c)");
// 2.4: a request with a long-term credential (USERNAME, NONCE, REALM, MESSAGE-INTEGRITY).
const std::vector<std::uint8_t> kSampleLongTermRequest = hex(R"(
  00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
  00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
  00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46
              53 54 76 79 36 34 73 41
  00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
  00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");

// A sample's bytes before `attribute_end_offset` with the header length set as the
// attribute at that offset would see it: the length counts everything up to and
// including the attribute that follows.
std::vector<std::uint8_t> covered_prefix(std::vector<std::uint8_t> sample, std::size_t offset,
                                         std::size_t length_through) {
  // Drops the attribute at the offset and everything after it, so the bytes end where the HMAC
  // input ends. The sample came in by value and stays as it was.
  sample.resize(offset);
  // A STUN length leaves out the 20 header bytes. kSampleRequest has 108 bytes, its integrity
  // attribute starts at 76 and ends at 100, so the length becomes 80 and the header says 00 50
  // instead of the sent 00 58, which also counts FINGERPRINT.
  const auto length = length_through - 20;
  sample[2] = static_cast<std::uint8_t>(length >> 8);
  sample[3] = static_cast<std::uint8_t>(length);
  return sample;
}

struct IntegritySample {
  const char* name;
  // Not owned: points at one of the file-level samples, which live until the program ends.
  const std::vector<std::uint8_t>* sample;
  // The raw HMAC key. For a short-term credential that is the password's bytes, not an MD5 digest
  // as in the long-term case.
  std::vector<std::uint8_t> key;
};

class Rfc5769Samples : public ::testing::TestWithParam<IntegritySample> {};

TEST_P(Rfc5769Samples, MessageIntegrityAndFingerprintRecomputeToTheSample) {
  const auto& sample = *GetParam().sample;
  // Relies on the sample ending in MESSAGE-INTEGRITY (4 + 20 bytes) followed by FINGERPRINT (4 + 4
  // bytes). A sample without FINGERPRINT, such as kSampleLongTermRequest, can't join this table,
  // because 32 bytes from its end is not where its integrity attribute starts.
  const std::size_t integrity_at = sample.size() - 8 - 24;
  const auto covered = covered_prefix(sample, integrity_at, integrity_at + 24);
  const auto integrity = stun_message_integrity(GetParam().key, covered);
  // Skips the attribute's 4-byte type and length and compares the 20 bytes of HMAC-SHA1. These
  // samples are padded with 0x20 and the HMAC covers the fill, so it has to be taken over the
  // received bytes; a copy encoded again with zero fill would not match.
  EXPECT_THAT(std::vector<std::uint8_t>(integrity.begin(), integrity.end()),
              ::testing::ElementsAreArray(sample.begin() + static_cast<long>(integrity_at) + 4,
                                          sample.begin() + static_cast<long>(integrity_at) + 24));
  // FINGERPRINT covers everything in front of it, MESSAGE-INTEGRITY included. The header stays as
  // sent here, since its length already counts FINGERPRINT; only the HMAC needs an altered length.
  const std::vector<std::uint8_t> before(sample.begin(), sample.end() - 8);
  // Each of the upper bytes is widened to 32 unsigned bits before the shift. A bare uint8_t would
  // be promoted to signed int, where a top byte of 0x80 or more, such as e5 in the request sample,
  // does not fit after a shift by 24.
  const std::uint32_t expected = (std::uint32_t{sample[sample.size() - 4]} << 24) |
                                 (std::uint32_t{sample[sample.size() - 3]} << 16) |
                                 (std::uint32_t{sample[sample.size() - 2]} << 8) |
                                 sample[sample.size() - 1];
  EXPECT_EQ(stun_fingerprint_value(before), expected);
}

// The lambda turns the case name into the last part of the test name. GoogleTest wants these to be
// unique and made of letters, digits and underscores only, so new cases have to be named that way.
INSTANTIATE_TEST_SUITE_P(Samples, Rfc5769Samples,
                         ::testing::Values(IntegritySample{"request", &kSampleRequest,
                                                           text_bytes("VOkJxbRl1RmTxUk/WvJxBt")},
                                           IntegritySample{"ipv4_response", &kSampleResponseV4,
                                                           text_bytes("VOkJxbRl1RmTxUk/WvJxBt")},
                                           IntegritySample{"ipv6_response", &kSampleResponseV6,
                                                           text_bytes("VOkJxbRl1RmTxUk/WvJxBt")}),
                         [](const auto& info) { return std::string(info.param.name); });

// Can share its name with the parameterized fixture because those tests are registered under the
// prefix "Samples/". The IPv4 case by hand: port a1 47 XOR 21 12 is 80 55, or 32853, and address
// e1 12 a6 43 XOR 21 12 a4 42 is c0 00 02 01.
TEST(Rfc5769Samples, XorMappedAddressesDecodeBothFamilies) {
  const auto v4_message = stun_message_parse(kSampleResponseV4);
  ASSERT_TRUE(v4_message.has_value());
  EXPECT_EQ(v4_message->message_type, kBindingSuccess);
  EXPECT_EQ(v4_message->mapped_address, v4("192.0.2.1", 32853));

  // Only the first four address bytes are masked with the cookie (01 13 a9 fa gives 20 01 0d b8).
  // The other twelve are masked with the transaction id, so decoding depends on the id in this
  // message's own header.
  const auto v6_message = stun_message_parse(kSampleResponseV6);
  ASSERT_TRUE(v6_message.has_value());
  EXPECT_EQ(v6_message->mapped_address, v4("2001:db8:1234:5678:11:2233:4455:6677", 32853));
}

// This sample has no FINGERPRINT and must parse all the same. REALM announces 11 bytes and is
// followed by one fill byte, which must not end up in the text.
TEST(Rfc5769Samples, LongTermRequestDecodesRealmAndNonce) {
  const auto message = stun_message_parse(kSampleLongTermRequest);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->realm, "example.org");
  EXPECT_EQ(message->nonce, text_bytes("f//499k954d6OL34oL9FSTvy64sA"));
}

// USERNAME announces 9 bytes and is followed by three 0x20 fill bytes, so a parser that took the
// fill would return trailing spaces. The request carries 80 29 but neither 80 2A nor
// USE-CANDIDATE, and those two have to read as unset and false.
TEST(Rfc5769Samples, RequestDecodesTheConnectivityCheckAttributes) {
  const auto message = stun_message_parse(kSampleRequest);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->username, "evtj:h6vY");
  EXPECT_EQ(message->priority, 0x6e0001ffu);
  EXPECT_EQ(message->ice_controlled, 0x932ff9b151263b36u);
  EXPECT_FALSE(message->ice_controlling.has_value());
  EXPECT_FALSE(message->use_candidate);
}

struct IntegrityCheckCase {
  const char* name;
  std::vector<std::uint8_t> message;
  // Kept as text for the table and turned into bytes when the test runs; the password itself is
  // the key.
  std::string key;
  bool valid;
};

// Works on its own copy, so the shared sample stays intact for the other cases. XOR with 1 changes
// the byte whatever it held; the index has to be below the size.
std::vector<std::uint8_t> flipped(std::vector<std::uint8_t> bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

class IntegrityCheck : public ::testing::TestWithParam<IntegrityCheckCase> {};

TEST_P(IntegrityCheck, AcceptsOnlyAnUntouchedMessageUnderItsKey) {
  EXPECT_EQ(stun_integrity_is_valid(GetParam().message, text_bytes(GetParam().key)),
            GetParam().valid);
}

// changed_attribute hits byte 50, the high length byte of attribute 80 29: 00 08 turns into 01 08,
// which is 264 and more than the whole 108-byte message. changed_fingerprint leaves all that the
// HMAC covers as it was, so its false verdict has to come from the FINGERPRINT. A message with no
// integrity attribute counts as invalid, not as unchecked. truncated keeps 78 bytes and so ends
// two bytes into MESSAGE-INTEGRITY, while the header still announces 88.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrityCheck,
    ::testing::Values(
        IntegrityCheckCase{"sample", kSampleRequest, "VOkJxbRl1RmTxUk/WvJxBt", true},
        IntegrityCheckCase{"ipv6_sample", kSampleResponseV6, "VOkJxbRl1RmTxUk/WvJxBt", true},
        IntegrityCheckCase{"wrong_key", kSampleRequest, "VOkJxbRl1RmTxUk/WvJxBu", false},
        IntegrityCheckCase{"changed_attribute", flipped(kSampleRequest, 50), "VOkJxbRl1RmTxUk/WvJxBt",
                           false},
        IntegrityCheckCase{"changed_fingerprint", flipped(kSampleRequest, kSampleRequest.size() - 1),
                           "VOkJxbRl1RmTxUk/WvJxBt", false},
        IntegrityCheckCase{"no_integrity", with_header(kBindingRequest, {}), "x", false},
        IntegrityCheckCase{"truncated", std::vector<std::uint8_t>(kSampleRequest.begin(),
                                                                  kSampleRequest.end() - 30),
                           "VOkJxbRl1RmTxUk/WvJxBt", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StunMessageBuild, ConnectivityCheckRoundTripsUnderItsShortTermKey) {
  auto message = fixed_id(kBindingRequest);
  // Each step hands back the extended message, so the result has to be assigned again before the
  // next one. The order of the calls is the order of the attributes in the body.
  message = stun_add_username(std::move(message), "remote:local");
  message = stun_add_priority(std::move(message), 0x7E0000FF);
  message = stun_add_ice_controlling(std::move(message), 0x0102030405060708);
  message = stun_add_use_candidate(std::move(message));
  // The 12 bytes of the user name need no fill. USE-CANDIDATE is a bare attribute header with
  // length zero: being there is its whole value.
  EXPECT_EQ(message.body, hex("00 06 00 0C 72 65 6D 6F 74 65 3A 6C 6F 63 61 6C"
                              "00 24 00 04 7E 00 00 FF"
                              "80 2A 00 08 01 02 03 04 05 06 07 08"
                              "00 25 00 00"));
  // Has to follow the other attributes, because the HMAC covers only what stands before it.
  message = stun_add_short_term_integrity(std::move(message), "password");
  const auto bytes = stun_message_finish(std::move(message));
  EXPECT_TRUE(stun_integrity_is_valid(bytes, text_bytes("password")));
  const auto parsed = stun_message_parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->username, "remote:local");
  EXPECT_EQ(parsed->priority, 0x7E0000FFu);
  EXPECT_EQ(parsed->ice_controlling, 0x0102030405060708u);
  EXPECT_TRUE(parsed->use_candidate);
}

TEST(StunMessageBuild, ErrorAnswerCarriesClassNumberAndReason) {
  auto message = stun_add_error_code(fixed_id(kBindingError), 487, "Role Conflict");
  // The code is split into hundreds and remainder: 487 becomes class 4 and number 87, which is
  // 0x57. The length 0x11 is 17, four bytes of code and 13 of text, and leaves out the three fill
  // bytes.
  EXPECT_EQ(message.body, hex("00 09 00 11 00 00 04 57 52 6F 6C 65 20 43 6F 6E 66 6C 69 63 74"
                              "00 00 00"));
  const auto parsed = stun_message_parse(stun_message_finish(std::move(message)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->error_code, 487);
}

// --- What this codec writes. ---

TEST(StunMessageBuild, AttributesAreWrittenWithTheirGoldenValues) {
  auto message = fixed_id(kAllocateRequest);
  message = stun_add_xor_peer_address(std::move(message), v4("192.0.2.1", 3478));
  message = stun_add_lifetime(std::move(message), 600);
  message = stun_add_requested_transport(std::move(message), kProtocolUdp);
  message = stun_add_requested_family(std::move(message), AddressFamily::IPv6);
  // Port 3478 is 0D 96, masked with 21 12 to 2C 84, and a lifetime of 600 is 02 58. Transport
  // (0x11, which is 17 for UDP) and family each sit in the first byte of a four-byte value, with
  // zeros after it.
  EXPECT_EQ(message.body, hex("00 12 00 08 00 01 2C 84 E1 12 A6 43"
                              "00 0D 00 04 00 00 02 58"
                              "00 19 00 04 11 00 00 00"
                              "00 17 00 04 02 00 00 00"));
}

TEST(StunMessageBuild, XorPeerAddressOfIpv6IsMaskedWithCookieAndTransactionId) {
  auto message =
      stun_add_xor_peer_address(fixed_id(kCreatePermissionRequest), v4("2001:db8::1", 3478));
  // 20 01 0D B8 XOR the cookie 21 12 A4 42 is 01 13 A9 FA. The address's zero bytes let the id
  // show through as 01 to 0B, and the last byte is 01 XOR 0C, which is 0D.
  EXPECT_EQ(message.body, hex("00 12 00 14 00 02 2C 84"
                              "01 13 A9 FA 01 02 03 04 05 06 07 08 09 0A 0B 0D"));
  const auto parsed = stun_message_parse(stun_message_finish(std::move(message)));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->xor_peer_address, v4("2001:db8::1", 3478));
}

TEST(StunMessageBuild, FinishAppendsFingerprintOverHeaderCountingIt) {
  const auto bytes = stun_message_finish(fixed_id(kBindingIndication));
  // A bare message is the 20-byte header plus 8 bytes of FINGERPRINT. The test stops here on any
  // other size, since the lines below read up to byte 27.
  ASSERT_EQ(bytes.size(), 28u);
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 8);
  EXPECT_EQ(head, hex("00 11 00 08 21 12 A4 42"));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 24), hex("80 28 00 04"));
  // These header bytes already say length 8, so the length has to be in place before the checksum
  // is taken; a header still saying 0 would give a different value.
  const std::vector<std::uint8_t> before(bytes.begin(), bytes.begin() + 20);
  const std::uint32_t written = (std::uint32_t{bytes[24]} << 24) |
                                (std::uint32_t{bytes[25]} << 16) | (std::uint32_t{bytes[26]} << 8) |
                                bytes[27];
  EXPECT_EQ(written, stun_fingerprint_value(before));
}

TEST(StunMessageBuild, LongTermAuthPadsTextsAndKeysTheHmacOnAHeaderCountingIntegrityOnly) {
  const LongTermKey key = turn_long_term_key("user", "realm", "secret");
  const auto nonce = text_bytes("n0nce");
  auto message = stun_add_long_term_auth(fixed_id(kRefreshRequest), "user", "realm", nonce, key);
  const auto bytes = stun_message_finish(std::move(message));
  // USERNAME 4, REALM 5 + 3 fill, NONCE 5 + 3 fill, MESSAGE-INTEGRITY, FINGERPRINT.
  const auto body = std::vector<std::uint8_t>(bytes.begin() + 20, bytes.begin() + 52);
  // The attribute lengths stay at the unpadded 5, while the header counts the fill as well: 8 + 12
  // + 12 = 32.
  EXPECT_EQ(body, hex("00 06 00 04 75 73 65 72"
                      "00 14 00 05 72 65 61 6C 6D 00 00 00"
                      "00 15 00 05 6E 30 6E 63 65 00 00 00"));
  ASSERT_EQ(bytes.size(), 20u + 32 + 24 + 8);
  // The total is 64, which fits in the low length byte, so setting byte 3 alone is enough in the
  // copy below too.
  EXPECT_EQ(bytes[3], 32 + 24 + 8);  // the sent header counts both
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 52, bytes.begin() + 56), hex("00 08 00 14"));
  auto covered = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 52);
  covered[3] = 32 + 24;  // the HMAC's header counts MESSAGE-INTEGRITY, not FINGERPRINT
  const auto integrity = stun_message_integrity(key, covered);
  // Byte 56 is where the HMAC starts, after the attribute's 4-byte type and length at 52. It runs
  // for 20 bytes, up to FINGERPRINT at 76.
  EXPECT_TRUE(std::equal(integrity.begin(), integrity.end(), bytes.begin() + 56));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 76, bytes.begin() + 80), hex("80 28 00 04"));
}

// With long-term credentials this 16-byte digest is the HMAC key, not the password. User and realm
// go into it, so a new realm calls for a new key.
TEST(StunMessageBuild, LongTermKeyIsMd5OfUserRealmAndPassword) {
  // MD5("user:realm:pass")
  const LongTermKey key = turn_long_term_key("user", "realm", "pass");
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()),
            hex("84 93 fb c5 3b a5 82 fb 4c 04 4c 45 6b dc 40 eb"));
}

// A response is matched to its request by this id, so two messages must differ in it even when
// their type is the same.
TEST(StunMessageBuild, EveryMessageDrawsAFreshTransactionId) {
  EXPECT_NE(stun_message_new(kBindingRequest).transaction_id,
            stun_message_new(kBindingRequest).transaction_id);
}

// --- The parse rules. ---

struct ParseCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool parses;
  // Looked at only when the message parsed. nullptr leaves the function empty, for cases where the
  // verdict is all there is to test.
  std::function<void(const StunMessage&)> check;
};

class StunMessageParseRules : public ::testing::TestWithParam<ParseCase> {};

TEST_P(StunMessageParseRules, Apply) {
  const auto message = stun_message_parse(GetParam().bytes);
  // Ends the test on a wrong verdict, so the field check never runs on an unexpected result.
  ASSERT_EQ(message.has_value(), GetParam().parses);
  // The second condition is needed because calling an empty std::function throws.
  if (message && GetParam().check) GetParam().check(*message);
}

// This constant and the next hold different addresses, so the cases that put them in either order
// can tell which attribute won.
const auto kXorMapped = hex("00 20 00 08 00 01 A1 47 E1 12 A6 43");  // 192.0.2.1:32853
const auto kMapped = hex("00 01 00 08 00 01 04 D2 0A 00 00 01");     // 10.0.0.1:1234

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A bad header or a buffer shorter than its announced length yields no message, while a bad
// attribute does not void the message. An unknown type is stepped over by its padded length. The
// XOR form of the mapped address wins in either order. A later malformed XOR address or realm
// clears the earlier good value instead of leaving it; C3 28 is such a realm, since in UTF-8 C3
// must be followed by a byte from 80 to BF. Error codes are class times 100 plus number, so 04 26
// is 438.
INSTANTIATE_TEST_SUITE_P(
    Table, StunMessageParseRules,
    ::testing::Values(
        ParseCase{"shorter_than_a_header", hex("01 01 00 00 21 12 A4 42 00 00"), false, nullptr},
        ParseCase{"no_magic_cookie",
                  hex("01 01 00 00 21 12 A4 43 00 00 00 00 00 00 00 00 00 00 00 00"), false,
                  nullptr},
        ParseCase{"shorter_than_its_length",
                  hex("01 01 00 08 21 12 A4 42 00 00 00 00 00 00 00 00 00 00 00 00 00 0D 00 04"),
                  false, nullptr},
        ParseCase{"length_zero_decodes_nothing", with_header(kBindingSuccess, {}), true,
                  [](const StunMessage& m) {
                    EXPECT_EQ(m.message_type, kBindingSuccess);
                    // True as soon as one of the four is set, so a message without attributes has
                    // to leave them all empty.
                    EXPECT_FALSE(m.mapped_address || m.lifetime || m.realm || m.nonce);
                  }},
        ParseCase{"bytes_after_the_message_are_ignored",
                  concat({with_header(kBindingSuccess, {}), hex("FF FF FF FF")}), true, nullptr},
        ParseCase{"second_attribute_past_the_end_keeps_the_first",
                  with_header(kAllocateSuccess, hex("00 0D 00 04 00 00 01 2C 00 15 00 10 41 42")),
                  true,
                  [](const StunMessage& m) {
                    // 00 00 01 2C is 300. The next attribute announces 16 bytes where two remain,
                    // so decoding ends there and keeps what it has read.
                    EXPECT_EQ(m.lifetime, 300u);
                    EXPECT_FALSE(m.nonce.has_value());
                  }},
        ParseCase{"error_code_438", with_header(0x0113, hex("00 09 00 04 00 00 04 26")), true,
                  [](const StunMessage& m) { EXPECT_EQ(m.error_code, 438); }},
        ParseCase{"error_code_401_drops_the_reason",
                  with_header(0x0113, hex("00 09 00 08 00 00 04 01 6E 6F 70 65")), true,
                  [](const StunMessage& m) { EXPECT_EQ(m.error_code, 401); }},
        ParseCase{
            "xor_mapped_then_mapped_keeps_xor",
            with_header(kBindingSuccess, concat({kXorMapped, kMapped})), true,
            [](const StunMessage& m) { EXPECT_EQ(m.mapped_address, v4("192.0.2.1", 32853)); }},
        ParseCase{
            "mapped_then_xor_mapped_takes_xor",
            with_header(kBindingSuccess, concat({kMapped, kXorMapped})), true,
            [](const StunMessage& m) { EXPECT_EQ(m.mapped_address, v4("192.0.2.1", 32853)); }},
        ParseCase{"lone_mapped_is_taken_as_is", with_header(kBindingSuccess, kMapped), true,
                  [](const StunMessage& m) { EXPECT_EQ(m.mapped_address, v4("10.0.0.1", 1234)); }},
        ParseCase{"lone_mapped_of_family_2_is_ignored",
                  with_header(kBindingSuccess, hex("00 01 00 08 00 02 04 D2 0A 00 00 01")), true,
                  [](const StunMessage& m) { EXPECT_FALSE(m.mapped_address.has_value()); }},
        ParseCase{
            "later_malformed_xor_address_empties_the_member",
            with_header(kBindingSuccess, concat({kXorMapped, hex("00 20 00 04 00 02 A1 47")})),
            true, [](const StunMessage& m) { EXPECT_FALSE(m.mapped_address.has_value()); }},
        ParseCase{"xor_address_of_unknown_family_is_absent",
                  with_header(kAllocateSuccess, hex("00 16 00 08 00 03 A1 47 E1 12 A6 43")), true,
                  [](const StunMessage& m) { EXPECT_FALSE(m.xor_relayed_address.has_value()); }},
        ParseCase{
            "xor_relayed_ipv4",
            with_header(kAllocateSuccess, hex("00 16 00 08 00 01 A1 47 E1 12 A6 43")), true,
            [](const StunMessage& m) { EXPECT_EQ(m.xor_relayed_address, v4("192.0.2.1", 32853)); }},
        ParseCase{"realm_not_utf8_is_absent",
                  with_header(0x0113, concat({hex("00 14 00 02 61 62 00 00"),
                                              hex("00 14 00 02 C3 28 00 00")})),
                  true, [](const StunMessage& m) { EXPECT_FALSE(m.realm.has_value()); }},
        ParseCase{"realm_with_unpadded_last_attribute",
                  with_header(0x0113, hex("00 14 00 05 72 65 61 6C 6D")), true,
                  [](const StunMessage& m) { EXPECT_EQ(m.realm, "realm"); }},
        ParseCase{"empty_data_is_present", with_header(kDataIndication, hex("00 13 00 00")), true,
                  [](const StunMessage& m) { EXPECT_EQ(m.data, std::vector<std::uint8_t>{}); }},
        ParseCase{
            "channel_number_and_family",
            with_header(kChannelBindSuccess,
                        hex("00 0C 00 04 40 01 00 00 00 17 00 04 02 00 00 00")),
            true,
            [](const StunMessage& m) {
              // The number is only the first half of the value 40 01 00 00; the two bytes after it
              // are not part of it.
              EXPECT_EQ(m.channel_number, 0x4001);
              // Likewise taken from the first byte of 02 00 00 00.
              EXPECT_EQ(m.requested_family, 0x02);
            }},
        ParseCase{"short_lifetime_is_ignored",
                  with_header(kAllocateSuccess, hex("00 0D 00 02 01 2C 00 00")), true,
                  [](const StunMessage& m) { EXPECT_FALSE(m.lifetime.has_value()); }},
        ParseCase{
            "comprehension_required_unknown_is_skipped",
            with_header(kAllocateSuccess, hex("00 7F 00 01 AA 00 00 00 00 0D 00 04 00 00 02 58")),
            true, [](const StunMessage& m) { EXPECT_EQ(m.lifetime, 600u); }},
        ParseCase{"length_not_a_multiple_of_four_still_parses",
                  with_header(kBindingSuccess, hex("00 13 00 02 41 42")), true,
                  [](const StunMessage& m) { EXPECT_EQ(m.data, text_bytes("AB")); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnAuth, SetNonceReplacesOnlyTheNonce) {
  TurnAllocationAuth auth{"user", "realm", text_bytes("old"),
                          turn_long_term_key("user", "realm", "pw"), v4("198.19.0.10", 3478)};
  // Copied beforehand because turn_auth_set_nonce changes auth in place. The key comes from user,
  // realm and password, so a new nonce must leave it alone.
  const auto key = auth.key;
  turn_auth_set_nonce(auth, text_bytes("new"));
  EXPECT_EQ(auth.nonce, text_bytes("new"));
  EXPECT_EQ(auth.user_name, "user");
  EXPECT_EQ(auth.realm, "realm");
  EXPECT_EQ(auth.key, key);
}

}  // namespace
}  // namespace orb::stun
