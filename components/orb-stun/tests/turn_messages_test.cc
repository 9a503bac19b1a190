/*
 * Builds the TURN requests, indications and ChannelData messages and checks the raw bytes. For the
 * request and indication table, type_of and attribute_types walk the output without the codec's
 * parser, and other tests look at fixed offsets that hold because of the attribute order. Requests
 * that need credentials take them from test_auth. Data indications are the one kind read back
 * through a parser, from messages made by the Send builder or put together with
 * stun_message_finish.
 */
#include "orb/stun/turn_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.h"

namespace orb::stun {
namespace {

using testing::hex;
using testing::text_bytes;

SocketAddress address(const char* text, std::uint16_t port) {
  return {boost::asio::ip::make_address(text), port};
}

// Gives each caller its own value. The user and realm are repeated in the key derivation and have
// to equal the first two fields, or the key would not belong to the names sent with it.
TurnAllocationAuth test_auth() {
  return {"1700000000:device", "veltrino.test", text_bytes("nonce-1"),
          turn_long_term_key("1700000000:device", "veltrino.test", "credential"),
          address("198.19.0.10", 3478)};
}

// The attribute types of a finished message, in order.
std::vector<std::uint16_t> attribute_types(const Bytes& bytes) {
  std::vector<std::uint16_t> types;
  // Begins after the 20-byte header and goes by the buffer's size, not the header's length. The
  // condition guarantees four readable bytes for type and length, and even an empty attribute
  // moves the position on by four, so the loop ends.
  for (std::size_t at = 20; at + 4 <= bytes.size();) {
    types.push_back(static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]));
    const std::size_t length = (bytes[at + 2] << 8) | bytes[at + 3];
    // Attribute lengths leave out the fill, so the value is rounded up to a multiple of four to
    // reach the next one. The 7-byte nonce-1 gives (7 + 3) & ~3 = 8, a step of 12.
    at += 4 + ((length + 3) & ~std::size_t{3});
  }
  return types;
}

std::uint16_t type_of(const Bytes& bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

struct BuilderCase {
  const char* name;
  // A function rather than finished bytes, so each message is built while its test runs.
  std::function<Bytes()> build;
  std::uint16_t type;
  std::vector<std::uint16_t> attributes;
};

class TurnRequestBuilders : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(TurnRequestBuilders, WriteTheirTypeAndAttributesInOrder) {
  const Bytes bytes = GetParam().build();
  EXPECT_EQ(type_of(bytes), GetParam().type);
  EXPECT_EQ(attribute_types(bytes), GetParam().attributes);
  // The header's length has to reach exactly to the end of the buffer, fill and FINGERPRINT
  // included.
  EXPECT_EQ(bytes.size(), 20u + ((bytes[2] << 8) | bytes[3]));
}

// The three requests put their own attributes first and then the same five, which places
// everything particular to the request under the HMAC. The two indications take no credentials and
// end in FINGERPRINT alone.
INSTANTIATE_TEST_SUITE_P(
    Table, TurnRequestBuilders,
    ::testing::Values(
        BuilderCase{"refresh",
                    [] { return turn_refresh_request_build(test_auth()); },
                    kRefreshRequest,
                    {kAttrLifetime, kAttrUsername, kAttrRealm, kAttrNonce, kAttrMessageIntegrity,
                     kAttrFingerprint}},
        BuilderCase{
            "create_permission",
            [] { return turn_create_permission_build(test_auth(), address("198.18.1.11", 5000)); },
            kCreatePermissionRequest,
            {kAttrXorPeerAddress, kAttrUsername, kAttrRealm, kAttrNonce, kAttrMessageIntegrity,
             kAttrFingerprint}},
        BuilderCase{
            "channel_bind",
            [] { return turn_channel_bind_build(test_auth(), address("fd19::11", 5000), 0x4000); },
            kChannelBindRequest,
            {kAttrChannelNumber, kAttrXorPeerAddress, kAttrUsername, kAttrRealm, kAttrNonce,
             kAttrMessageIntegrity, kAttrFingerprint}},
        BuilderCase{"send_indication",
                    [] {
                      return turn_send_indication_build(address("198.18.1.11", 5000),
                                                        text_bytes("hello"));
                    },
                    kSendIndication,
                    {kAttrXorPeerAddress, kAttrData, kAttrFingerprint}},
        BuilderCase{"binding_indication",
                    [] { return stun_binding_indication_build(); },
                    kBindingIndication,
                    {kAttrFingerprint}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnRequestBuilders, RefreshCarriesLifetime600) {
  const Bytes bytes = turn_refresh_request_build(test_auth());
  // Bytes 20 to 27 are the first attribute, so this holds only while LIFETIME is written first. 00
  // 00 02 58 is 600.
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 28), hex("00 0D 00 04 00 00 02 58"));
}

TEST(TurnRequestBuilders, ChannelNumberIsFollowedByTwoZeroBytes) {
  const Bytes bytes = turn_channel_bind_build(test_auth(), address("198.18.1.11", 5000), 0x4001);
  EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 28), hex("00 0C 00 04 40 01 00 00"));
}

TEST(TurnRequestBuilders, BindingIndicationIs28Bytes) {
  const Bytes bytes = stun_binding_indication_build();
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), hex("00 11 00 08 21 12 A4 42"));
}

TEST(TurnRequestBuilders, EachBuildDrawsAFreshTransactionId) {
  const Bytes first = turn_refresh_request_build(test_auth());
  const Bytes second = turn_refresh_request_build(test_auth());
  // Bytes 8 to 19 are the transaction id. Both calls get equal input, so a difference here can't
  // come from the arguments.
  EXPECT_NE(Bytes(first.begin() + 8, first.begin() + 20),
            Bytes(second.begin() + 8, second.begin() + 20));
}

struct ChannelDataCase {
  const char* name;
  std::size_t data_size;
  bool pad;
  // Header, data and fill together: five padded bytes take 4 + 5 + 3 = 12.
  std::size_t total_size;
  // Counts the data without the fill. The field has 16 bits, so 70000 is announced as 65535 and
  // does not wrap round to 4464, while all 70000 bytes are still written.
  std::uint16_t length_field;
};

class TurnChannelData : public ::testing::TestWithParam<ChannelDataCase> {};

TEST_P(TurnChannelData, HeaderLengthAndFill) {
  const Bytes data(GetParam().data_size, 0xAB);
  const Bytes bytes = turn_channel_data_build(0x4001, data, GetParam().pad);
  ASSERT_EQ(bytes.size(), GetParam().total_size);
  EXPECT_EQ(bytes[0], 0x40);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ((bytes[2] << 8) | bytes[3], GetParam().length_field);
  // Starts behind header and data, so it looks at fill only and does nothing when there is none.
  for (std::size_t i = 4 + GetParam().data_size; i < bytes.size(); ++i)
    EXPECT_EQ(bytes[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, TurnChannelData,
                         ::testing::Values(ChannelDataCase{"five_unpadded", 5, false, 9, 5},
                                           ChannelDataCase{"five_padded", 5, true, 12, 5},
                                           ChannelDataCase{"eight_padded", 8, true, 12, 8},
                                           ChannelDataCase{"empty_padded", 0, true, 4, 0},
                                           ChannelDataCase{"saturates", 70000, false, 70004,
                                                           65535}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TurnDataIndication, SendIndicationBytesReadBackAsPeerAndData) {
  // A Send indication is shaped like a Data indication but for its type.
  Bytes bytes = turn_send_indication_build(address("fd19::11", 40000), text_bytes("payload"));
  EXPECT_FALSE(turn_data_indication_parse(bytes).has_value());
  // Turns the type into 00 17, a Data indication. FINGERPRINT was computed over the old type and
  // no longer matches, so the read below succeeds only because turn_data_indication_parse does not
  // insist on it.
  bytes[1] = 0x17;
  const auto read = turn_data_indication_parse(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->first, address("fd19::11", 40000));
  EXPECT_EQ(read->second, text_bytes("payload"));
}

TEST(TurnDataIndication, WithoutDataOrPeerIsNothing) {
  // The type is right in the first two cases, so the missing attributes decide: first a peer
  // without data, then neither. The last case is three bytes, too short for a header.
  auto no_data =
      stun_add_xor_peer_address(stun_message_new(kDataIndication), address("198.18.1.11", 1));
  EXPECT_FALSE(turn_data_indication_parse(stun_message_finish(std::move(no_data))).has_value());
  EXPECT_FALSE(turn_data_indication_parse(stun_message_finish(stun_message_new(kDataIndication)))
                   .has_value());
  EXPECT_FALSE(turn_data_indication_parse(hex("00 17 00")).has_value());
}

}  // namespace
}  // namespace orb::stun
