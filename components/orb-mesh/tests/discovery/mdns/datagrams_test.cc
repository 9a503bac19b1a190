// Messages too big for one datagram: responses split over several, without their
// additional records; queries keep their questions first and mark every datagram but
// the last truncated.
#include "discovery/mdns/datagrams.h"

#include <gtest/gtest.h>

namespace orb::mesh::mdns {
namespace {

// Each record holds a 205-byte string, so fourteen of them carry 2870 bytes of text alone. The
// index goes into both the name and the fill letter, which makes a lost, repeated or misplaced
// record show up when the answers are compared.
ResourceRecord txt(int index) {
  return {"dev-" + std::to_string(index) + "._x._tcp.local.",
          record_type::kTxt,
          record_class::kIn,
          true,
          120,
          TxtData{{"blob=" + std::string(200, 'a' + index % 26)}}};
}

// Checks size and readability of each datagram on the way. It uses EXPECT because ASSERT needs a
// function returning void; a datagram that fails to decode is left out, and the caller's count of
// parts then fails too.
std::vector<DnsMessage> decoded(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::vector<DnsMessage> messages;
  for (const auto& datagram : datagrams) {
    EXPECT_LE(datagram.size(), kMaxMulticastPayload);
    auto message = decode_message(datagram);
    EXPECT_TRUE(message.has_value());
    if (message) messages.push_back(std::move(*message));
  }
  return messages;
}

TEST(EncodeDatagrams, SmallMessagesAreOneDatagram) {
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse;
  message.answers = {txt(1)};
  message.additionals = {txt(2)};
  auto datagrams = encode_datagrams(message);
  ASSERT_TRUE(datagrams.has_value());
  // Compared with the plain encoding of the whole message, so the additional record must still be
  // there when everything fits.
  EXPECT_EQ(*datagrams, std::vector<std::vector<std::uint8_t>>{*encode_message(message)});
}

TEST(EncodeDatagrams, BigResponsesSplitTheirAnswersAndDropAdditionals) {
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
  for (int index = 0; index < 14; ++index)
    message.answers.push_back(txt(index));
  message.additionals = {txt(99)};
  auto datagrams = encode_datagrams(message);
  ASSERT_TRUE(datagrams.has_value());
  const auto parts = decoded(*datagrams);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<ResourceRecord> answers;
  for (const auto& part : parts) {
    // The whole header is compared, flags included: a split response does not get the truncated
    // bit that a split query gets.
    EXPECT_EQ(part.header, message.header);
    EXPECT_TRUE(part.additionals.empty());
    answers.insert(answers.end(), part.answers.begin(), part.answers.end());
  }
  // Joined in datagram order, the parts must give back every answer once and in its old place.
  EXPECT_EQ(answers, message.answers);
}

TEST(EncodeDatagrams, BigQueriesCarryKnownAnswersOnInTruncatedDatagrams) {
  DnsMessage message;
  // The flags stay 0, which makes this a query, and the answers are its known answers.
  message.questions = {{"_x._tcp.local.", record_type::kPtr, record_class::kIn, false}};
  for (int index = 0; index < 14; ++index)
    message.answers.push_back(txt(index));
  auto datagrams = encode_datagrams(message);
  ASSERT_TRUE(datagrams.has_value());
  const auto parts = decoded(*datagrams);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<ResourceRecord> answers;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const bool last = index + 1 == parts.size();
    EXPECT_EQ(parts[index].header.truncated(), !last) << index;
    // The question is not repeated: the later datagrams carry known answers only.
    EXPECT_EQ(parts[index].questions.size(), index == 0 ? 1u : 0u) << index;
    answers.insert(answers.end(), parts[index].answers.begin(), parts[index].answers.end());
  }
  EXPECT_EQ(answers, message.answers);
}

TEST(EncodeDatagrams, AMessageThatCannotBeWrittenFails) {
  DnsMessage message;
  // The two dots enclose an empty label. The encoder's own error must come through
  // encode_datagrams unchanged.
  message.questions = {{"a..local.", record_type::kPtr, record_class::kIn, false}};
  auto datagrams = encode_datagrams(message);
  ASSERT_FALSE(datagrams.has_value());
  EXPECT_EQ(dns_error_text(datagrams.error()), "empty label in name");
}

}  // namespace
}  // namespace orb::mesh::mdns
