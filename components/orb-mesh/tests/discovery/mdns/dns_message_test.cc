// The DNS message codec: hostile bytes fail with their exact text, every record type
// survives a round trip, and a hand-built packet has the bytes worked out by hand.
#include "orb/mesh/discovery/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orb::mesh::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Always 12 bytes with the ID 0x1234, so whatever follows starts at offset 12; the pointers in the
// cases below are worked out from that. The flags come last as a parameter but second in the
// bytes.
Bytes header(std::uint16_t questions, std::uint16_t answers, std::uint16_t authorities = 0,
             std::uint16_t additionals = 0, std::uint16_t flags = 0) {
  auto hi = [](std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); };
  auto lo = [](std::uint16_t value) { return static_cast<std::uint8_t>(value); };
  return {
      0x12,        0x34,        hi(flags),       lo(flags),       hi(questions),   lo(questions),
      hi(answers), lo(answers), hi(authorities), lo(authorities), hi(additionals), lo(additionals)};
}

Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Bytes text(std::string_view chars) {
  return Bytes(chars.begin(), chars.end());
}

// One label per piece, then the root.
Bytes wire_name(std::initializer_list<std::string_view> labels) {
  Bytes out;
  for (auto label : labels) {
    // The length goes into one byte unchecked. A label over 63 bytes would set the top two bits
    // and be read as another label type or as a pointer.
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out = out + text(label);
  }
  out.push_back(0);
  return out;
}

// The fixed part of a record: type, class IN, TTL 120, and the given data length.
Bytes record_fixed(std::uint16_t type, std::uint16_t length) {
  // Ten bytes, numbers high byte first. Behind a header and a root owner name they fill offsets 13
  // to 22, so the record's data starts at 23, the offset that the pointer cases use.
  return {
      static_cast<std::uint8_t>(type >> 8),   static_cast<std::uint8_t>(type),  0, 1, 0, 0, 0, 120,
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// Success gives the word "decoded", so one table can hold inputs that must fail next to their
// neighbours just inside the limit that must pass.
std::string decode_failure(const Bytes& bytes) {
  auto decoded = decode_message(bytes);
  if (decoded) return "decoded";
  return std::string(dns_error_text(decoded.error()));
}

std::string encode_failure(const DnsMessage& message) {
  auto encoded = encode_message(message);
  if (encoded) return "encoded";
  return std::string(dns_error_text(encoded.error()));
}

// An opaque record at offset 12 (owner: root, type 99) whose data is a chain of
// pointers, each to the one before, behind a root label at offset 23; then a record
// owned by a pointer to the last of them: its name takes `jumps` jumps.
Bytes pointer_chain(int jumps) {
  // The second record's own pointer is the first jump, so the chain needs one less. Jumps must be
  // at least 2: with 1 the chain is empty and the last offset comes to 22, which lies in the
  // length field and not on a name.
  const int chain = jumps - 1;
  Bytes data = {0};
  for (int index = 0; index < chain; ++index) {
    // The root label is at 23 and the pointers follow at 24, 26, 28 and so on. The first points to
    // 23, the one at 26 to 24, the one at 28 to 26: each target lies behind its pointer, so only
    // the number of jumps can make the name fail.
    const int previous = index == 0 ? 23 : 24 + 2 * (index - 1);
    // The top two bits mark a pointer and the other 14 hold the offset. The high part matters in
    // long chains: for 128 jumps the last pointer is at 24 + 2 * 126 = 276, which is written as
    // 0xc1 0x14.
    data.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
    data.push_back(static_cast<std::uint8_t>(previous));
  }
  const int last = 24 + 2 * (chain - 1);
  return header(0, 2) + Bytes{0} + record_fixed(99, static_cast<std::uint16_t>(data.size())) +
         data +
         Bytes{static_cast<std::uint8_t>(0xc0 | (last >> 8)), static_cast<std::uint8_t>(last)} +
         record_fixed(99, 0);
}

TEST(DnsDecode, HostileBytesFailWithTheirText) {
  // Type PTR and class IN, the four bytes that follow a question's name.
  const Bytes question_fixed = {0, 12, 0, 1};
  // A label costs its length byte too, and the name ends in a zero byte. Three labels of 63 and
  // one of 62 give 3 * 64 + 63 + 1 = 256 bytes, one too many; with 61 in the last label it is 255
  // and passes.
  const std::string label63(63, 'a');
  // For the name that is too long only once its pointer is followed: 2 * 51 bytes of its own plus
  // the 64 + 64 + 51 + 1 = 180 it points to make 282. The limit holds for the expanded name, not
  // for the bytes written in one place.
  const std::string label50(50, 'b');
  // The pointer cases separate two errors. A target in the name being read, or one already
  // visited, is a loop; a target further on that the name has not passed through is a forward
  // pointer. In the pair that point at each other, the owner jumps to 25, on to 23 and back to 25,
  // which is reported as a loop although the last jump goes forward.
  const struct {
    const char* what;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"nothing", {}, "truncated header"},
      {"eleven bytes", Bytes(11, 0), "truncated header"},
      {"question count with no question", header(1, 0), "truncated question"},
      {"question name without its end", header(1, 0) + Bytes{5, 'a', 'b', 'c', 'd', 'e'},
       "truncated question"},
      {"question without its class", header(1, 0) + wire_name({"a"}) + Bytes{0, 12},
       "truncated question"},
      {"pointer to itself", header(1, 0) + Bytes{0xc0, 12} + question_fixed,
       "compression pointer loop"},
      {"pointer back to its own name's first label",
       header(1, 0) + Bytes{1, 'a', 0xc0, 12} + question_fixed, "compression pointer loop"},
      {"pointer back to the start of the name it ends",
       header(2, 0) + wire_name({"a"}) + question_fixed + Bytes{1, 'b', 0xc0, 19} + question_fixed,
       "compression pointer loop"},
      {"two pointers pointing at each other",
       header(0, 2) + Bytes{0} + record_fixed(99, 4) + Bytes{0xc0, 25, 0xc0, 23} + Bytes{0xc0, 25} +
           record_fixed(99, 0),
       "compression pointer loop"},
      {"pointer forward", header(1, 0) + Bytes{0xc0, 14} + wire_name({"a"}) + question_fixed,
       "compression pointer points forward"},
      {"pointer past the end", header(1, 0) + Bytes{0xff, 0xff} + question_fixed,
       "compression pointer points forward"},
      {"pointer cut in half", header(1, 0) + Bytes{1, 'a', 0xc0}, "truncated question"},
      {"name through 128 pointers", pointer_chain(128), "decoded"},
      {"name through 129 pointers", pointer_chain(129), "too many compression pointers"},
      {"extended label type", header(1, 0) + Bytes{0x41, 'a', 0} + question_fixed,
       "bad label type"},
      {"reserved label type", header(1, 0) + Bytes{0x81, 'a', 0} + question_fixed,
       "bad label type"},
      {"name of 256 bytes",
       header(1, 0) + wire_name({label63, label63, label63, label63.substr(0, 62)}) +
           question_fixed,
       "name longer than 255 bytes"},
      {"name of 255 bytes",
       header(1, 0) + wire_name({label63, label63, label63, label63.substr(0, 61)}) +
           question_fixed,
       "decoded"},
      {"name over 255 bytes through a pointer",
       header(2, 0) + wire_name({label63, label63, label50}) + question_fixed + Bytes{50} +
           text(label50) + Bytes{50} + text(label50) + Bytes{0xc0, 12} + question_fixed,
       "name longer than 255 bytes"},
      {"record cut after its name", header(0, 1) + wire_name({"a"}) + Bytes{0, 1, 0, 1, 0},
       "truncated record"},
      {"record name without its end", header(0, 1) + Bytes{3, 'a', 'b', 'c', 9} + Bytes(8, 'x'),
       "truncated record"},
      {"record data past the end", header(0, 1) + Bytes{0} + record_fixed(99, 10) + Bytes(4, 0),
       "truncated record data"},
      {"PTR name overruns the data length",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kPtr, 2) + wire_name({"abcde"}),
       "record data overruns its length"},
      {"SRV shorter than its fixed part",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kSrv, 4) + Bytes(4, 0),
       "record data overruns its length"},
      {"SRV target overruns the data length",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kSrv, 8) + Bytes(6, 0) +
           wire_name({"host"}),
       "record data overruns its length"},
      {"TXT string overruns the data length",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kTxt, 3) + Bytes{5, 'a', 'b'} +
           Bytes{'c', 'd', 'e'},
       "record data overruns its length"},
      {"PTR with bytes after its name",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kPtr, 5) + wire_name({"a"}) +
           Bytes{0, 0},
       "record data longer than its content"},
      {"A of three bytes", header(0, 1) + Bytes{0} + record_fixed(record_type::kA, 3) + Bytes(3, 1),
       "address record of the wrong length"},
      {"AAAA of fifteen bytes",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kAaaa, 15) + Bytes(15, 1),
       "address record of the wrong length"},
      {"NSEC bitmap of length zero",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kNsec, 3) + Bytes{0, 0, 0},
       "bad NSEC type bitmap"},
      {"NSEC bitmap of 33 bytes",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kNsec, 36) + Bytes{0, 0, 33} +
           Bytes(33, 0xff),
       "bad NSEC type bitmap"},
      {"NSEC windows out of order",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kNsec, 7) +
           Bytes{0, 1, 1, 0x40, 0, 1, 0x40},
       "bad NSEC type bitmap"},
      {"NSEC window cut short",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kNsec, 4) + Bytes{0, 0, 4, 0x40},
       "bad NSEC type bitmap"},
      {"NSEC window header cut short",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kNsec, 2) + Bytes{0, 0},
       "bad NSEC type bitmap"},
      {"NSEC next name overruns the data length",
       header(0, 1) + Bytes{0} + record_fixed(record_type::kNsec, 2) + wire_name({"ab"}),
       "record data overruns its length"},
      {"answer count with one answer missing",
       header(0, 2) + Bytes{0} + record_fixed(record_type::kA, 4) + Bytes(4, 1),
       "truncated record"},
      {"additional count larger than the records",
       header(0, 0, 0, 65535) + Bytes{0} + record_fixed(99, 0), "truncated record"},
  };
  // In the overrun cases for the PTR name, SRV target, TXT string and NSEC next name, the bytes
  // past the declared length are really there: a PTR of length 2 is followed by a 7-byte name. The
  // record's own length has to stop the read, since the end of the packet would not.
  for (const auto& test_case : cases) {
    EXPECT_EQ(decode_failure(test_case.bytes), test_case.expected) << test_case.what;
  }
}

TEST(DnsDecode, EveryPrefixOfAPacketFailsCleanly) {
  // The message mixes a question, compressed names, an SRV with its fixed numbers and an NSEC
  // bitmap, so the cuts below fall inside many kinds of field.
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
  message.questions.push_back({"dev._x._tcp.local.", record_type::kAny, record_class::kIn, true});
  message.answers.push_back({"_x._tcp.local.", record_type::kPtr, record_class::kIn, false, 4500,
                             PtrData{"dev._x._tcp.local."}});
  message.answers.push_back({"dev._x._tcp.local.", record_type::kSrv, record_class::kIn, true, 120,
                             SrvData{0, 0, 9, "host.local."}});
  message.additionals.push_back({"host.local.", record_type::kNsec, record_class::kIn, true, 120,
                                 NsecData{"host.local.", {record_type::kA}}});
  auto bytes = encode_message(message);
  ASSERT_TRUE(bytes.has_value());
  // Starts at 0 and stops one byte short of the whole. The counts in the header still promise
  // everything, so a cut exactly between two records must fail as well.
  for (std::size_t length = 0; length < bytes->size(); ++length) {
    EXPECT_FALSE(decode_message(std::span(bytes->data(), length)).has_value()) << length;
  }
  // The full packet decodes to the original, which shows that the prefixes failed because of the
  // cut and not because of something else in the message.
  EXPECT_EQ(decode_message(*bytes), message);
}

TEST(DnsEncode, InvalidValuesFailWithTheirText) {
  const std::string label64(64, 'a');
  const std::string label63(63, 'a');
  auto question_named = [](std::string name) {
    DnsMessage message;
    message.questions.push_back({std::move(name), record_type::kPtr, record_class::kIn, false});
    return message;
  };
  // Type and data are passed separately so that they can disagree. PTR data under type A is
  // refused, while opaque bytes may go under a type that has a form of its own.
  auto record_with = [](std::uint16_t type, RecordData data) {
    DnsMessage message;
    message.answers.push_back({"a.local.", type, record_class::kIn, false, 1, std::move(data)});
    return message;
  };
  // Names are given as text here, where a backslash stands before three decimal digits for a byte
  // or before a character taken as it is. So 256 does not fit a byte, and 25 at the end of the
  // name is one digit short. The TXT limit counts the whole entry: "k=" and 254 more make 256, and
  // 253 more make 255.
  const struct {
    const char* what;
    DnsMessage message;
    std::string expected;
  } cases[] = {
      {"label of 64 bytes", question_named(label64 + ".local."), "label longer than 63 bytes"},
      {"label of 63 bytes", question_named(label63 + ".local."), "encoded"},
      {"name of 256 bytes",
       question_named(label63 + "." + label63 + "." + label63 + "." + label63.substr(0, 62) + "."),
       "name longer than 255 bytes"},
      {"empty label", question_named("a..local."), "empty label in name"},
      {"leading dot", question_named(".local."), "empty label in name"},
      {"escape at the end", question_named("a\\"), "bad escape in name"},
      {"escape of a number over 255", question_named("a\\256.local."), "bad escape in name"},
      {"escape of two digits", question_named("a\\25"), "bad escape in name"},
      {"PTR target too long", record_with(record_type::kPtr, PtrData{label64 + ".local."}),
       "label longer than 63 bytes"},
      {"TXT entry of 256 bytes",
       record_with(record_type::kTxt, TxtData{{"k=" + std::string(254, 'v')}}),
       "TXT entry longer than 255 bytes"},
      {"TXT entry of 255 bytes",
       record_with(record_type::kTxt, TxtData{{"k=" + std::string(253, 'v')}}), "encoded"},
      {"PTR data under type A", record_with(record_type::kA, PtrData{"a.local."}),
       "record data does not match its type"},
      {"opaque data under type A", record_with(record_type::kA, OpaqueData{{1, 2, 3, 4}}),
       "encoded"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(encode_failure(test_case.message), test_case.expected) << test_case.what;
  }
}

TEST(DnsCodec, EveryRecordTypeSurvivesARoundTrip) {
  DnsMessage message;
  message.header.id = 0xbeef;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative | DnsHeader::kTruncated;
  // The first label of the second name has a dot, a space and a tab in it. It is written just as
  // the decoder writes names, with the dot and the tab escaped and the space bare; another
  // spelling of the same labels would fail the comparison at the end.
  message.questions = {
      {"_veltrino._tcp.local.", record_type::kPtr, record_class::kIn, false},
      {"Dev\\.One x\\009._veltrino._tcp.local.", record_type::kAny, record_class::kIn, true},
  };
  // The last TXT entry is built with an explicit length of 6 because it contains a zero byte, at
  // which a plain literal would stop. It checks that entries are kept as bytes and need not be
  // text. The TTL of 0 on the AAAA record must come back as 0.
  message.answers = {
      {"_veltrino._tcp.local.", record_type::kPtr, record_class::kIn, false, 4500,
       PtrData{"Dev\\.One x\\009._veltrino._tcp.local."}},
      {"Dev\\.One x\\009._veltrino._tcp.local.", record_type::kSrv, record_class::kIn, true, 120,
       SrvData{1, 2, 47000, "Host-A.local."}},
      {"Dev\\.One x\\009._veltrino._tcp.local.", record_type::kTxt, record_class::kIn, true, 120,
       TxtData{{"id=abc", "flag", "name=Zoë's laptop", std::string("bin=\0\xff", 6)}}},
      {"empty._veltrino._tcp.local.", record_type::kTxt, record_class::kIn, true, 120, TxtData{}},
      {"Host-A.local.", record_type::kA, record_class::kIn, true, 120,
       AData{boost::asio::ip::make_address_v4("198.18.0.10")}},
      {"Host-A.local.", record_type::kAaaa, record_class::kIn, true, 0,
       AaaaData{boost::asio::ip::make_address_v6("fe80::1:2")}},
  };
  message.authorities = {
      {"Host-A.local.", record_type::kA, record_class::kIn, false, 120,
       AData{boost::asio::ip::make_address_v4("198.18.0.11")}},
  };
  // NSEC bitmaps come in windows of 256 types. TXT and SRV are in window 0, 257 is in window 1 and
  // 1000 = 3 * 256 + 232 is in window 3, so this one needs three windows and skips window 2. The
  // class 0x7fff fills all the bits beside the flush bit, and the opaque data starts like a
  // compression pointer but must come back untouched.
  message.additionals = {
      {"Host-A.local.", record_type::kNsec, record_class::kIn, true, 120,
       NsecData{"Host-A.local.", {record_type::kA, record_type::kAaaa}}},
      {"Dev\\.One x\\009._veltrino._tcp.local.", record_type::kNsec, record_class::kIn, true, 120,
       NsecData{"Dev\\.One x\\009._veltrino._tcp.local.",
                {record_type::kTxt, record_type::kSrv, 257, 1000}}},
      {"other.local.", 99, 0x7fff, true, 0xffffffff, OpaqueData{{0xc0, 0x0c, 1}}},
      {"other.local.", 99, record_class::kIn, false, 7, OpaqueData{}},
  };
  auto bytes = encode_message(message);
  ASSERT_TRUE(bytes.has_value()) << dns_error_text(bytes.error());
  auto decoded = decode_message(*bytes);
  ASSERT_TRUE(decoded.has_value()) << dns_error_text(decoded.error());
  EXPECT_EQ(*decoded, message);
  // The three flags set above must not spill into the opcode bits that lie between them.
  EXPECT_EQ(decoded->header.opcode(), 0);
  EXPECT_TRUE(decoded->header.is_response());
  EXPECT_TRUE(decoded->header.authoritative());
  EXPECT_TRUE(decoded->header.truncated());
}

TEST(DnsCodec, HandBuiltPacketHasKnownBytes) {
  DnsMessage message;
  message.header.flags = DnsHeader::kResponse | DnsHeader::kAuthoritative;
  message.answers.push_back({"_x._tcp.local.", record_type::kPtr, record_class::kIn, false, 4500,
                             PtrData{"dev._x._tcp.local."}});
  message.answers.push_back({"dev._x._tcp.local.", record_type::kSrv, record_class::kIn, true, 120,
                             SrvData{0, 0, 8080, "host.local."}});
  // Names in record data serve as pointer targets too. The PTR's data at offset 37 spells out dev
  // and points to 12 for the rest, so the SRV's owner, the same name, shrinks to the two bytes
  // 0xc0 0x25. The flush bit is the top bit of the class, which turns IN into 0x80 0x01.
  const Bytes expected = {
      0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // header
      // offset 12: _x._tcp.local. (suffixes at 12, 15 and 20)
      0x02, '_', 'x', 0x04, '_', 't', 'c', 'p', 0x05, 'l', 'o', 'c', 'a', 'l', 0x00, 0x00, 0x0c,
      0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x06,              // PTR IN 4500, 6 bytes
      0x03, 'd', 'e', 'v', 0xc0, 0x0c,                             // offset 37: dev + -> 12
      0xc0, 0x25,                                                  // -> 37
      0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0d,  // SRV flush IN 120, 13 bytes
      0x00, 0x00, 0x00, 0x00, 0x1f, 0x90,                          // priority, weight, port
      0x04, 'h', 'o', 's', 't', 0xc0, 0x14,                        // host + -> 20
  };
  auto bytes = encode_message(message);
  ASSERT_TRUE(bytes.has_value());
  // Encoder and decoder are each held against the same fixed bytes. A round trip alone would miss
  // a mistake that both make in the same way.
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(decode_message(expected), message);

  // A query for the same PTR asking for a unicast answer, with one known answer.
  DnsMessage query;
  // In a question the last value asks for a unicast answer. It takes the same top bit of the class
  // that means flush in a record.
  query.questions.push_back({"_x._tcp.local.", record_type::kPtr, record_class::kIn, true});
  query.answers.push_back(message.answers[0]);
  // The known answer's owner is the name already written in the question at offset 12, so it takes
  // two bytes here, where the response above had to spell it out.
  const Bytes expected_query = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x02, '_',  'x',  0x04, '_',  't',  'c',  'p',  0x05, 'l',
      'o',  'c',  'a',  'l',  0x00, 0x00, 0x0c, 0x80, 0x01,        // PTR, QU + IN
      0xc0, 0x0c,                                                  // answer owner -> 12
      0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x06,  //
      0x03, 'd',  'e',  'v',  0xc0, 0x0c,
  };
  auto query_bytes = encode_message(query);
  ASSERT_TRUE(query_bytes.has_value());
  EXPECT_EQ(*query_bytes, expected_query);
  EXPECT_EQ(decode_message(expected_query), query);
}

TEST(DnsCodec, EmptyTxtIsOneZeroByte) {
  const Bytes one_zero = header(0, 1) + Bytes{0} + record_fixed(record_type::kTxt, 1) + Bytes{0};
  const Bytes no_bytes = header(0, 1) + Bytes{0} + record_fixed(record_type::kTxt, 0);
  // Five bytes of data: "a" takes two, the empty string one and "b" two. The empty string in the
  // middle is dropped and does not become an entry.
  const Bytes empty_between =
      header(0, 1) + Bytes{0} + record_fixed(record_type::kTxt, 5) + Bytes{1, 'a', 0, 1, 'b'};
  ASSERT_TRUE(decode_message(one_zero).has_value());
  // Data of one zero byte and data of no bytes both read as no entries at all.
  EXPECT_EQ(std::get<TxtData>(decode_message(one_zero)->answers[0].data), TxtData{});
  EXPECT_EQ(std::get<TxtData>(decode_message(no_bytes)->answers[0].data), TxtData{});
  EXPECT_EQ(std::get<TxtData>(decode_message(empty_between)->answers[0].data),
            (TxtData{{"a", "b"}}));

  DnsMessage message;
  // The ID has to match the one that header() writes, since the encoded message is compared with a
  // packet built by it. Of the two forms of an empty TXT, the encoder must write the one with a
  // zero byte.
  message.header.id = 0x1234;
  message.answers.push_back({".", record_type::kTxt, record_class::kIn, false, 120, TxtData{}});
  EXPECT_EQ(encode_message(message), one_zero);
}

TEST(DnsNames, LabelsEscapesAndComparison) {
  // The labels hold the raw bytes with escapes resolved, and the canonical text is what comes of
  // writing them out again. The empty text and a lone dot both mean the root, which has no labels.
  const struct {
    std::string_view text;
    std::vector<std::string> labels;
    std::string canonical;
  } cases[] = {
      {".", {}, "."},
      {"", {}, "."},
      {"local", {"local"}, "local."},
      {"a.b.", {"a", "b"}, "a.b."},
      {"dot\\.inside.local.", {"dot.inside", "local"}, "dot\\.inside.local."},
      {"back\\\\slash.", {"back\\slash"}, "back\\\\slash."},
      {"tab\\009x\\127.", {"tab\tx\x7f"}, "tab\\009x\\127."},
      {"\\065\\066c.", {"ABc"}, "ABc."},
      {"sp ace\\ x.", {"sp ace x"}, "sp ace x."},
  };
  for (const auto& test_case : cases) {
    auto labels = name_labels(test_case.text);
    ASSERT_TRUE(labels.has_value()) << test_case.text;
    EXPECT_EQ(*labels, test_case.labels) << test_case.text;
    // Writing back adds the final dot if it was missing, escapes dots and backslashes inside a
    // label, and puts a tab or byte 127 as three decimal digits. Escapes that were not needed
    // disappear: \065\066c comes back as ABc.
    EXPECT_EQ(name_from_labels(*labels), test_case.canonical) << test_case.text;
  }

  EXPECT_TRUE(names_equal("Host-A.LOCAL.", "host-a.local."));
  EXPECT_FALSE(names_equal("host-a.local.", "host-b.local."));
  // The comparison does not add a missing final dot, although name_labels reads both spellings as
  // the same labels. Names should be in canonical form before they are compared.
  EXPECT_FALSE(names_equal("host.local.", "host.local"));
  // Only ASCII letters fold: bytes of other characters must match as they are.
  EXPECT_FALSE(names_equal("\xc3\x89.local.", "\xc3\xa9.local."));
  // The key folds case as the comparison does, so names that differ only in ASCII case get the
  // same key.
  EXPECT_EQ(name_key("Dev._X._TCP.Local."), "dev._x._tcp.local.");
}

TEST(DnsNames, RecordDataKeysIgnoreNameCase) {
  // Two records whose data differs only in the case of a name count as having the same data. This
  // holds for a PTR's target and an SRV's host, while a changed port still gives another key.
  EXPECT_EQ(record_data_key(PtrData{"Dev._x._tcp.local."}),
            record_data_key(PtrData{"dev._X._tcp.LOCAL."}));
  EXPECT_EQ(record_data_key(SrvData{0, 0, 80, "HOST.local."}),
            record_data_key(SrvData{0, 0, 80, "host.local."}));
  EXPECT_NE(record_data_key(SrvData{0, 0, 80, "host.local."}),
            record_data_key(SrvData{0, 0, 81, "host.local."}));
  // TXT entries are compared byte for byte: the case of their letters counts, even in the part
  // before the equals sign.
  EXPECT_NE(record_data_key(TxtData{{"a=1"}}), record_data_key(TxtData{{"A=1"}}));
  // An address gives its four raw bytes: 198 is 0xc6 and 18 is 0x12. The explicit length of 4 is
  // needed because the third byte is zero and would end the literal early.
  EXPECT_EQ(record_data_key(AData{boost::asio::ip::make_address_v4("198.18.0.1")}),
            std::string("\xc6\x12\x00\x01", 4));
}

}  // namespace
}  // namespace orb::mesh::mdns
