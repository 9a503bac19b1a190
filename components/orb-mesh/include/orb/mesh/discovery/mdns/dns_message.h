// DNS messages as multicast DNS uses them: a header, questions and three sections of
// resource records, read from and written to the bytes of one UDP datagram. Pure values:
// no sockets, no clocks.
//
// Names are texts ending in "." ("host.local."; the root is "."). Inside a label a "."
// is written "\.", a backslash "\\", and a byte below 0x20 or 0x7f as "\DDD" (three
// decimal digits); every other byte stands as it is (instance names are UTF-8 text).
// The decoder always writes names this way, so two decoded names are the same name
// exactly when names_equal says so.
//
// The decoder reads anything a peer may send without reading past the datagram: it
// yields a whole message or one DnsError, never a part. Compression pointers must point
// strictly before the label they stand for, which rules out loops; names are at most
// 255 bytes on the wire. Record data of PTR, SRV, TXT, A, AAAA and NSEC is decoded,
// every other type is kept as its bytes.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace orb::mesh::mdns {

enum class DnsError : std::uint8_t {
  TruncatedHeader,
  TruncatedQuestion,
  TruncatedRecord,
  TruncatedRecordData,
  TruncatedName,
  RecordDataOverrun,
  RecordDataTrailing,
  BadAddressLength,
  BadTypeBitmap,
  LabelTooLong,
  NameTooLong,
  PointerLoop,
  PointerForward,
  TooManyPointers,
  BadLabelType,
  EmptyLabel,
  BadEscape,
  TxtEntryTooLong,
  DataMismatch,
  RecordDataTooLong,
  TooManyEntries,
};

// The fixed display text of each failure ("truncated header", "compression pointer
// loop", ...).
std::string_view dns_error_text(DnsError error);

namespace record_type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kNsec = 47;
inline constexpr std::uint16_t kAny = 255;
}  // namespace record_type

namespace record_class {
inline constexpr std::uint16_t kIn = 1;
inline constexpr std::uint16_t kAny = 255;
}  // namespace record_class

struct DnsHeader {
  static constexpr std::uint16_t kResponse = 0x8000;
  static constexpr std::uint16_t kAuthoritative = 0x0400;
  static constexpr std::uint16_t kTruncated = 0x0200;

  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // as on the wire: QR, opcode, AA, TC, RD, RA, Z, RCODE

  bool is_response() const { return (flags & kResponse) != 0; }
  std::uint8_t opcode() const { return static_cast<std::uint8_t>((flags >> 11) & 0x0f); }
  bool authoritative() const { return (flags & kAuthoritative) != 0; }
  bool truncated() const { return (flags & kTruncated) != 0; }
  std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x0f); }

  friend bool operator==(const DnsHeader&, const DnsHeader&) = default;
};

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = record_class::kIn;  // without the unicast-response bit
  bool unicast_response = false;             // the top bit of the class on the wire

  friend bool operator==(const Question&, const Question&) = default;
};

struct PtrData {
  std::string target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};

struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};

// The character-strings of a TXT record, none of them empty: a record holding only an
// empty string (what an empty TXT record is on the wire) decodes to no entries, and no
// entries encode as that single zero byte.
struct TxtData {
  std::vector<std::string> entries;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};

struct AData {
  boost::asio::ip::address_v4 address;
  friend bool operator==(const AData&, const AData&) = default;
};

struct AaaaData {
  boost::asio::ip::address_v6 address;  // decoded without a scope
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};

// The next name and the types that exist at the owner name, ascending without repeats.
// Multicast DNS uses only types below 256 (one bitmap window); other windows are read
// and written too.
struct NsecData {
  std::string next_name;
  std::vector<std::uint16_t> types;
  friend bool operator==(const NsecData&, const NsecData&) = default;
};

// The record data of any other type, as its bytes.
struct OpaqueData {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const OpaqueData&, const OpaqueData&) = default;
};

using RecordData = std::variant<PtrData, SrvData, TxtData, AData, AaaaData, NsecData, OpaqueData>;

struct ResourceRecord {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = record_class::kIn;  // without the cache-flush bit
  bool cache_flush = false;                   // the top bit of the class on the wire
  std::uint32_t ttl = 0;
  RecordData data;

  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct DnsMessage {
  DnsHeader header;
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;

  friend bool operator==(const DnsMessage&, const DnsMessage&) = default;
};

tl::expected<DnsMessage, DnsError> decode_message(std::span<const std::uint8_t> bytes);

// Writes names compressed (owner names and the names inside PTR, SRV and NSEC data).
// Fails on a name that is not valid (an empty or overlong label, a name over 255 bytes,
// a bad escape), a TXT entry over 255 bytes, record data that is not what its type
// holds (OpaqueData fits any type), or a section with more than 65535 entries.
tl::expected<std::vector<std::uint8_t>, DnsError> encode_message(const DnsMessage& message);

// The labels of a name text, unescaped; none for the root ".". A missing final "." is
// allowed.
tl::expected<std::vector<std::string>, DnsError> name_labels(std::string_view name);
// The name text of labels (escaped as above, ending in ".").
std::string name_from_labels(const std::vector<std::string>& labels);
// One label escaped as it appears inside a name text.
std::string escape_label(std::string_view label);

// Whether two names are the same, ignoring ASCII case.
bool names_equal(std::string_view left, std::string_view right);
// The name with ASCII letters lower-cased: a key under which equal names meet.
std::string name_key(std::string_view name);

// The record data as bytes that are equal exactly when two records carry the same data:
// names lower-cased and uncompressed.
std::string record_data_key(const RecordData& data);

}  // namespace orb::mesh::mdns
