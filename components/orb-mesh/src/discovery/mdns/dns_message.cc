// The DNS message reader and writer. The reader checks every length against the bytes
// it has before it looks at them; the writer keeps a table of the name suffixes it has
// written so later names point back at them.
#include "orb/mesh/discovery/mdns/dns_message.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace orb::mesh::mdns {
namespace {

// Six 16-bit fields: id, flags and the four section counts.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxLabelBytes = 63;
// Counts the length byte before each label and the closing zero byte as well as the text.
constexpr std::size_t kMaxNameBytes = 255;
// No real name needs more jumps than it has labels (at most 127).
constexpr int kMaxPointerJumps = 128;
// A pointer has 14 bits for its offset, so a suffix written further in cannot be pointed at.
constexpr std::size_t kMaxPointerOffset = 0x3fff;

// Changes only A to Z and ignores the locale, so the bytes of UTF-8 text pass through untouched.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A cursor over the bytes of the whole message, not of one record, since a name may point back to
// any earlier place. The fixed-size reads check nothing themselves. The position must not pass the
// end, or the subtraction in has() would wrap round and approve reads beyond the data.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size(); }
  bool has(std::size_t count) const { return bytes_.size() - position_ >= count; }
  void skip(std::size_t count) { position_ += count; }
  void seek(std::size_t position) { position_ = position; }

  // Callers check has() first.
  std::uint8_t u8() { return bytes_[position_++]; }
  // Numbers in DNS messages are big-endian, so the first byte is the high one.
  std::uint16_t u16() {
    const auto value = static_cast<std::uint16_t>((bytes_[position_] << 8) | bytes_[position_ + 1]);
    position_ += 2;
    return value;
  }
  std::uint32_t u32() {
    const std::uint32_t value = (static_cast<std::uint32_t>(bytes_[position_]) << 24) |
                                (static_cast<std::uint32_t>(bytes_[position_ + 1]) << 16) |
                                (static_cast<std::uint32_t>(bytes_[position_ + 2]) << 8) |
                                static_cast<std::uint32_t>(bytes_[position_ + 3]);
    position_ += 4;
    return value;
  }
  // The result is a view into the message and owns nothing, so callers copy what they keep.
  std::span<const std::uint8_t> take(std::size_t count) {
    auto taken = bytes_.subspan(position_, count);
    position_ += count;
    return taken;
  }

  // A name starting at the current position. Its bytes in place (up to the end or the
  // first pointer) must end by `limit`; running past it is `overrun`. Afterwards the
  // position is just past those bytes.
  tl::expected<std::string, DnsError> name(std::size_t limit, DnsError overrun) {
    std::vector<std::string> labels;
    // Start of each label and pointer read so far; a pointer back to one of them would repeat the
    // name without end.
    std::vector<std::size_t> visited;
    // Starts at one for the closing zero byte, so the limit of 255 applies to the full
    // uncompressed form even when the name is pieced together through pointers.
    std::size_t wire_bytes = 1;
    std::size_t cursor = position_;
    std::size_t end_in_place = 0;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      // Before the first jump the name must stay inside `limit`; after it, anywhere in
      // the message before the pointer is fair.
      const std::size_t bound = jumped ? bytes_.size() : limit;
      if (cursor >= bound) return tl::make_unexpected(jumped ? DnsError::TruncatedName : overrun);
      const std::uint8_t length = bytes_[cursor];
      if (length == 0) {
        if (!jumped) end_in_place = cursor + 1;
        break;
      }
      // The top two bits tell a pointer (both set) from a label (both clear). The two mixed
      // patterns are refused below, which also means a label length reaching the copy is at most
      // 63.
      const std::uint8_t kind = length & 0xc0;
      if (kind == 0xc0) {
        if (cursor + 2 > bound) {
          return tl::make_unexpected(jumped ? DnsError::TruncatedName : overrun);
        }
        // The bytes c0 0c give offset 12, the first byte after the header.
        const std::size_t target = ((length & 0x3f) << 8) | bytes_[cursor + 1];
        visited.push_back(cursor);
        // Checked before the direction, so a pointer to itself is reported as a loop and only a
        // target not yet visited as pointing forward. For example, a label at 12 followed by a
        // pointer at 14 back to 12 is a loop.
        if (std::find(visited.begin(), visited.end(), target) != visited.end()) {
          return tl::make_unexpected(DnsError::PointerLoop);
        }
        if (target >= cursor) return tl::make_unexpected(DnsError::PointerForward);
        if (++jumps > kMaxPointerJumps) return tl::make_unexpected(DnsError::TooManyPointers);
        // Only the first pointer fixes where the caller goes on reading, two bytes after it
        // starts; what follows the jump belongs to another part of the message.
        if (!jumped) end_in_place = cursor + 2;
        jumped = true;
        cursor = target;
        continue;
      }
      if (kind != 0) return tl::make_unexpected(DnsError::BadLabelType);
      if (cursor + 1 + length > bound) {
        return tl::make_unexpected(jumped ? DnsError::TruncatedName : overrun);
      }
      wire_bytes += 1 + length;
      if (wire_bytes > kMaxNameBytes) return tl::make_unexpected(DnsError::NameTooLong);
      visited.push_back(cursor);
      // The raw bytes may hold dots or control characters; name_from_labels escapes them when the
      // text is built.
      labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + cursor + 1), length);
      cursor += 1 + length;
    }
    position_ = end_in_place;
    return name_from_labels(labels);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Reads the data of one record, which runs from the reader's position to `end`. The caller has
// already checked that `end` lies within the message. Names get `end` as their limit, so their
// bytes in place cannot run into the next record, though a pointer in them may lead out of this
// one.
tl::expected<RecordData, DnsError> decode_data(Reader& reader, std::uint16_t type,
                                               std::size_t end) {
  const auto overrun = DnsError::RecordDataOverrun;
  // A name ends where its own bytes say, so what is left over before `end` has to be caught
  // separately.
  auto finish = [&](RecordData data) -> tl::expected<RecordData, DnsError> {
    if (reader.position() != end) return tl::make_unexpected(DnsError::RecordDataTrailing);
    return data;
  };
  const std::size_t length = end - reader.position();
  switch (type) {
    case record_type::kPtr: {
      auto target = reader.name(end, overrun);
      if (!target) return tl::make_unexpected(target.error());
      return finish(PtrData{std::move(*target)});
    }
    case record_type::kSrv: {
      // Priority, weight and port take two bytes each; the target name is checked on its own.
      if (length < 6) return tl::make_unexpected(overrun);
      SrvData srv;
      srv.priority = reader.u16();
      srv.weight = reader.u16();
      srv.port = reader.u16();
      auto target = reader.name(end, overrun);
      if (!target) return tl::make_unexpected(target.error());
      srv.target = std::move(*target);
      return finish(std::move(srv));
    }
    case record_type::kTxt: {
      TxtData txt;
      while (reader.position() < end) {
        const std::size_t entry_length = reader.u8();
        // The length byte itself is covered by the loop condition, but the text it announces must
        // also end inside the record.
        if (end - reader.position() < entry_length) return tl::make_unexpected(overrun);
        auto entry = reader.take(entry_length);
        // Empty entries are dropped: the bytes 03 61 3d 62 00 give the single entry "a=b". Data
        // holding just one zero byte gives no entries.
        if (!entry.empty()) txt.entries.emplace_back(entry.begin(), entry.end());
      }
      return txt;
    }
    case record_type::kA: {
      if (length != 4) return tl::make_unexpected(DnsError::BadAddressLength);
      boost::asio::ip::address_v4::bytes_type bytes;
      auto taken = reader.take(4);
      std::copy(taken.begin(), taken.end(), bytes.begin());
      return AData{boost::asio::ip::address_v4(bytes)};
    }
    case record_type::kAaaa: {
      if (length != 16) return tl::make_unexpected(DnsError::BadAddressLength);
      boost::asio::ip::address_v6::bytes_type bytes;
      auto taken = reader.take(16);
      std::copy(taken.begin(), taken.end(), bytes.begin());
      return AaaaData{boost::asio::ip::address_v6(bytes)};
    }
    case record_type::kNsec: {
      NsecData nsec;
      auto next = reader.name(end, overrun);
      if (!next) return tl::make_unexpected(next.error());
      nsec.next_name = std::move(*next);
      // One below the lowest window, so window 0 is accepted first and each later window must be
      // higher than the one before.
      int previous_window = -1;
      while (reader.position() < end) {
        // Each block starts with a window number and a bitmap length, followed by 1 to 32 bitmap
        // bytes; 32 bytes cover the 256 types of a window.
        if (end - reader.position() < 2) return tl::make_unexpected(DnsError::BadTypeBitmap);
        const int window = reader.u8();
        const std::size_t bitmap_length = reader.u8();
        if (window <= previous_window || bitmap_length == 0 || bitmap_length > 32 ||
            end - reader.position() < bitmap_length) {
          return tl::make_unexpected(DnsError::BadTypeBitmap);
        }
        previous_window = window;
        auto bitmap = reader.take(bitmap_length);
        for (std::size_t index = 0; index < bitmap.size(); ++index) {
          for (int bit = 0; bit < 8; ++bit) {
            // Bit 0 is the highest bit of a byte. In window 0, mask 0x08 in the byte at index 3 is
            // bit 4 and gives type 3 * 8 + 4 = 28, which is AAAA.
            if ((bitmap[index] & (0x80 >> bit)) != 0) {
              nsec.types.push_back(static_cast<std::uint16_t>(window * 256 + index * 8 + bit));
            }
          }
        }
      }
      return nsec;
    }
    default: {
      // Types not known here are kept as raw bytes, so they can be stored and written out again. A
      // compressed name inside them is not expanded.
      auto taken = reader.take(length);
      return OpaqueData{std::vector<std::uint8_t>(taken.begin(), taken.end())};
    }
  }
}

// Reads the name, the fixed fields and the data in wire order. A failure leaves the reader
// wherever it stopped, so the caller has to give up on the message.
tl::expected<ResourceRecord, DnsError> decode_record(Reader& reader) {
  auto name = reader.name(reader.size(), DnsError::TruncatedName);
  if (!name) return tl::make_unexpected(name.error());
  // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
  if (!reader.has(10)) return tl::make_unexpected(DnsError::TruncatedRecord);
  ResourceRecord record;
  record.name = std::move(*name);
  record.type = reader.u16();
  const std::uint16_t rrclass = reader.u16();
  // Multicast DNS uses the top bit of the class as the cache-flush mark: 0x8001 becomes class 1
  // with the flush set.
  record.rrclass = rrclass & 0x7fff;
  record.cache_flush = (rrclass & 0x8000) != 0;
  record.ttl = reader.u32();
  const std::size_t length = reader.u16();
  // From here on `end` is known to be inside the message, which decode_data relies on.
  if (!reader.has(length)) return tl::make_unexpected(DnsError::TruncatedRecordData);
  const std::size_t end = reader.position() + length;
  auto data = decode_data(reader, record.type, end);
  if (!data) return tl::make_unexpected(data.error());
  record.data = std::move(*data);
  return record;
}

// Builds a message in a growing buffer. Suffix offsets count from the start of that buffer, so one
// writer must hold a message from its header on for the pointers to be right.
class Writer {
 public:
  std::vector<std::uint8_t>& bytes() { return bytes_; }

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(value));
  }
  void u32(std::uint32_t value) {
    u16(static_cast<std::uint16_t>(value >> 16));
    u16(static_cast<std::uint16_t>(value));
  }
  void append(const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  // Fills in a value that could not be known earlier; both bytes must already have been written.
  void put16_at(std::size_t position, std::uint16_t value) {
    bytes_[position] = static_cast<std::uint8_t>(value >> 8);
    bytes_[position + 1] = static_cast<std::uint8_t>(value);
  }

  // Suffixes are matched byte for byte, so a decoded name keeps its letter case.
  tl::expected<void, DnsError> name(std::string_view text, bool compress) {
    // The text is split and checked in full first, so an invalid name adds no bytes.
    auto labels = name_labels(text);
    if (!labels) return tl::make_unexpected(labels.error());
    // Tries the longest remaining suffix first. If "a.local." was written at offset 12, "local"
    // starts at 14, so a later "b.local." becomes the label "b" and the pointer c0 0e.
    for (std::size_t index = 0; index < labels->size(); ++index) {
      std::string suffix;
      for (std::size_t rest = index; rest < labels->size(); ++rest) {
        // The length in front of each label keeps a label that contains a dot from matching two
        // separate labels.
        suffix.push_back(static_cast<char>((*labels)[rest].size()));
        suffix.append((*labels)[rest]);
      }
      if (compress) {
        if (auto found = suffixes_.find(suffix); found != suffixes_.end()) {
          // A pointer ends the name, so no zero byte follows it.
          u16(static_cast<std::uint16_t>(0xc000 | found->second));
          return {};
        }
        // Remembers where this label is about to start, which has to happen before its bytes are
        // added. Suffixes past the reach of a pointer are left out and written in full each time.
        if (bytes_.size() <= kMaxPointerOffset) suffixes_.emplace(suffix, bytes_.size());
      }
      const auto& label = (*labels)[index];
      u8(static_cast<std::uint8_t>(label.size()));
      append(label.data(), label.size());
    }
    u8(0);
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::map<std::string, std::size_t> suffixes_;
};

// Guards against a record whose type field names one kind of data while it holds another, which a
// reader would then misparse.
bool data_fits_type(const RecordData& data, std::uint16_t type) {
  return std::visit(
      [type](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PtrData>) return type == record_type::kPtr;
        if constexpr (std::is_same_v<T, SrvData>) return type == record_type::kSrv;
        if constexpr (std::is_same_v<T, TxtData>) return type == record_type::kTxt;
        if constexpr (std::is_same_v<T, AData>) return type == record_type::kA;
        if constexpr (std::is_same_v<T, AaaaData>) return type == record_type::kAaaa;
        if constexpr (std::is_same_v<T, NsecData>) return type == record_type::kNsec;
        // Raw bytes may go out under any type.
        return true;
      },
      data);
}

// Writes only the data, without its length, which encode_record fills in afterwards. Building a
// comparison key turns `compress` off, because pointers mean something only within a message.
tl::expected<void, DnsError> encode_data(Writer& writer, const RecordData& data, bool compress) {
  return std::visit(
      [&](const auto& value) -> tl::expected<void, DnsError> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PtrData>) {
          return writer.name(value.target, compress);
        } else if constexpr (std::is_same_v<T, SrvData>) {
          writer.u16(value.priority);
          writer.u16(value.weight);
          writer.u16(value.port);
          return writer.name(value.target, compress);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          bool any = false;
          for (const auto& entry : value.entries) {
            // Empty entries are skipped here as they are in decoding, so entries survive a round
            // trip in the same form.
            if (entry.empty()) continue;
            if (entry.size() > 255) return tl::make_unexpected(DnsError::TxtEntryTooLong);
            writer.u8(static_cast<std::uint8_t>(entry.size()));
            writer.append(entry.data(), entry.size());
            any = true;
          }
          // TXT data must hold at least one string, so an empty set is written as a single zero
          // length, which decoding turns back into no entries.
          if (!any) writer.u8(0);
          return {};
        } else if constexpr (std::is_same_v<T, AData>) {
          const auto bytes = value.address.to_bytes();
          writer.append(bytes.data(), bytes.size());
          return {};
        } else if constexpr (std::is_same_v<T, AaaaData>) {
          const auto bytes = value.address.to_bytes();
          writer.append(bytes.data(), bytes.size());
          return {};
        } else if constexpr (std::is_same_v<T, NsecData>) {
          if (auto written = writer.name(value.next_name, compress); !written) return written;
          // Works on a sorted copy without duplicates: windows then come out in rising order, as
          // decode_data demands, and the caller's list stays as it was.
          std::vector<std::uint16_t> types = value.types;
          std::sort(types.begin(), types.end());
          types.erase(std::unique(types.begin(), types.end()), types.end());
          std::size_t index = 0;
          while (index < types.size()) {
            const int window = types[index] >> 8;
            std::uint8_t bitmap[32] = {};
            std::size_t used = 0;
            // Takes the types that share a high byte. Types 1 and 28 set 0x40 in byte 0 and 0x08
            // in byte 3.
            for (; index < types.size() && (types[index] >> 8) == window; ++index) {
              const int low = types[index] & 0xff;
              bitmap[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
              // Types rise, so the last one decides how many bytes are sent: 4 for types 1 and 28,
              // with the trailing zeros left off.
              used = static_cast<std::size_t>(low / 8 + 1);
            }
            writer.u8(static_cast<std::uint8_t>(window));
            writer.u8(static_cast<std::uint8_t>(used));
            writer.append(bitmap, used);
          }
          return {};
        } else {
          writer.append(value.bytes.data(), value.bytes.size());
          return {};
        }
      },
      data);
}

// On an error the buffer may already hold part of the record, so the whole message has to be given
// up, as encode_message does.
tl::expected<void, DnsError> encode_record(Writer& writer, const ResourceRecord& record) {
  if (!data_fits_type(record.data, record.type)) {
    return tl::make_unexpected(DnsError::DataMismatch);
  }
  if (auto written = writer.name(record.name, true); !written) return written;
  writer.u16(record.type);
  // Puts the flush mark back into the top bit of the class, the reverse of decode_record.
  writer.u16(
      static_cast<std::uint16_t>((record.rrclass & 0x7fff) | (record.cache_flush ? 0x8000 : 0)));
  writer.u32(record.ttl);
  const std::size_t length_at = writer.bytes().size();
  // The length is not known until names are compressed, so two zero bytes hold its place.
  writer.u16(0);
  if (auto written = encode_data(writer, record.data, true); !written) return written;
  // The two bytes of the length field do not count towards the data.
  const std::size_t length = writer.bytes().size() - length_at - 2;
  if (length > 0xffff) return tl::make_unexpected(DnsError::RecordDataTooLong);
  writer.put16_at(length_at, static_cast<std::uint16_t>(length));
  return {};
}

}  // namespace

// The texts are literals, so the returned view stays valid for the whole run of the program.
std::string_view dns_error_text(DnsError error) {
  switch (error) {
    case DnsError::TruncatedHeader:
      return "truncated header";
    case DnsError::TruncatedQuestion:
      return "truncated question";
    case DnsError::TruncatedRecord:
      return "truncated record";
    case DnsError::TruncatedRecordData:
      return "truncated record data";
    case DnsError::TruncatedName:
      return "truncated name";
    case DnsError::RecordDataOverrun:
      return "record data overruns its length";
    case DnsError::RecordDataTrailing:
      return "record data longer than its content";
    case DnsError::BadAddressLength:
      return "address record of the wrong length";
    case DnsError::BadTypeBitmap:
      return "bad NSEC type bitmap";
    case DnsError::LabelTooLong:
      return "label longer than 63 bytes";
    case DnsError::NameTooLong:
      return "name longer than 255 bytes";
    case DnsError::PointerLoop:
      return "compression pointer loop";
    case DnsError::PointerForward:
      return "compression pointer points forward";
    case DnsError::TooManyPointers:
      return "too many compression pointers";
    case DnsError::BadLabelType:
      return "bad label type";
    case DnsError::EmptyLabel:
      return "empty label in name";
    case DnsError::BadEscape:
      return "bad escape in name";
    case DnsError::TxtEntryTooLong:
      return "TXT entry longer than 255 bytes";
    case DnsError::DataMismatch:
      return "record data does not match its type";
    case DnsError::RecordDataTooLong:
      return "record data longer than 65535 bytes";
    case DnsError::TooManyEntries:
      return "more than 65535 entries in a section";
  }
  // Reached only by a value that matches none of the cases above.
  return "bad DNS message";
}

// Reads the header and then the four sections in wire order. The first error ends the whole
// decode, so a caller gets either a complete message or none. Bytes left over after the last
// section are not looked at.
tl::expected<DnsMessage, DnsError> decode_message(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  if (!reader.has(kHeaderBytes)) return tl::make_unexpected(DnsError::TruncatedHeader);
  DnsMessage message;
  message.header.id = reader.u16();
  message.header.flags = reader.u16();
  const std::size_t question_count = reader.u16();
  const std::size_t answer_count = reader.u16();
  const std::size_t authority_count = reader.u16();
  const std::size_t additional_count = reader.u16();

  for (std::size_t index = 0; index < question_count; ++index) {
    // A question takes at least five bytes; a count the datagram cannot hold fails here
    // before anything is reserved for it.
    if (!reader.has(5)) return tl::make_unexpected(DnsError::TruncatedQuestion);
    auto name = reader.name(reader.size(), DnsError::TruncatedQuestion);
    if (!name) {
      // A name that runs out of bytes after a jump is reported like one cut off in place, as a
      // truncated question.
      return tl::make_unexpected(
          name.error() == DnsError::TruncatedName ? DnsError::TruncatedQuestion : name.error());
    }
    if (!reader.has(4)) return tl::make_unexpected(DnsError::TruncatedQuestion);
    Question question;
    question.name = std::move(*name);
    question.type = reader.u16();
    const std::uint16_t qclass = reader.u16();
    // In a multicast DNS question the top bit of the class asks for a unicast reply; the remaining
    // 15 bits are the class.
    question.qclass = qclass & 0x7fff;
    question.unicast_response = (qclass & 0x8000) != 0;
    message.questions.push_back(std::move(question));
  }

  auto read_section = [&](std::size_t count,
                          std::vector<ResourceRecord>& section) -> tl::expected<void, DnsError> {
    for (std::size_t index = 0; index < count; ++index) {
      // The smallest record has a one-byte root name and ten bytes of fixed fields. Checking this
      // for each record lets a false count fail as soon as the bytes run out.
      if (!reader.has(11)) return tl::make_unexpected(DnsError::TruncatedRecord);
      auto record = decode_record(reader);
      if (!record) {
        return tl::make_unexpected(
            record.error() == DnsError::TruncatedName ? DnsError::TruncatedRecord : record.error());
      }
      section.push_back(std::move(*record));
    }
    return {};
  };
  // The sections follow one another without markers, so each must be read to its end before the
  // next can be found.
  if (auto read = read_section(answer_count, message.answers); !read) {
    return tl::make_unexpected(read.error());
  }
  if (auto read = read_section(authority_count, message.authorities); !read) {
    return tl::make_unexpected(read.error());
  }
  if (auto read = read_section(additional_count, message.additionals); !read) {
    return tl::make_unexpected(read.error());
  }
  return message;
}

// Writes the counts first and then the entries in the same section order, all through one writer,
// so that a name in any section can point back to names in earlier ones.
tl::expected<std::vector<std::uint8_t>, DnsError> encode_message(const DnsMessage& message) {
  for (std::size_t count : {message.questions.size(), message.answers.size(),
                            message.authorities.size(), message.additionals.size()}) {
    // The counts are 16-bit fields; without this check 65536 entries would be announced as 0.
    if (count > 0xffff) return tl::make_unexpected(DnsError::TooManyEntries);
  }
  Writer writer;
  writer.u16(message.header.id);
  writer.u16(message.header.flags);
  writer.u16(static_cast<std::uint16_t>(message.questions.size()));
  writer.u16(static_cast<std::uint16_t>(message.answers.size()));
  writer.u16(static_cast<std::uint16_t>(message.authorities.size()));
  writer.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& question : message.questions) {
    if (auto written = writer.name(question.name, true); !written) {
      return tl::make_unexpected(written.error());
    }
    writer.u16(question.type);
    writer.u16(static_cast<std::uint16_t>((question.qclass & 0x7fff) |
                                          (question.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) {
      if (auto written = encode_record(writer, record); !written) {
        return tl::make_unexpected(written.error());
      }
    }
  }
  // Hands the buffer over without copying it; the writer is not used again.
  return std::move(writer.bytes());
}

// Splits the text form of a name into raw labels and undoes its escapes. The final dot is
// optional: "a.b" and "a.b." both give two labels. An empty text and "." both mean the root and
// give none.
tl::expected<std::vector<std::string>, DnsError> name_labels(std::string_view name) {
  std::vector<std::string> labels;
  if (name == "." || name.empty()) return labels;
  std::string label;
  std::size_t wire_bytes = 1;
  // The limits apply to the unescaped bytes, so an escape of four characters counts as one. A dot
  // with nothing before it, as in "a..b" or ".a", is an error.
  auto close_label = [&]() -> tl::expected<void, DnsError> {
    if (label.empty()) return tl::make_unexpected(DnsError::EmptyLabel);
    if (label.size() > kMaxLabelBytes) return tl::make_unexpected(DnsError::LabelTooLong);
    wire_bytes += 1 + label.size();
    if (wire_bytes > kMaxNameBytes) return tl::make_unexpected(DnsError::NameTooLong);
    labels.push_back(std::move(label));
    // A moved-from string has no promised content, so it is emptied before the next label is
    // gathered.
    label.clear();
    return {};
  };
  for (std::size_t index = 0; index < name.size(); ++index) {
    const char c = name[index];
    if (c == '.') {
      if (auto closed = close_label(); !closed) return tl::make_unexpected(closed.error());
      continue;
    }
    if (c != '\\') {
      label.push_back(c);
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (index + 1 >= name.size()) return tl::make_unexpected(DnsError::BadEscape);
    const char next = name[index + 1];
    if (next >= '0' && next <= '9') {
      // A digit after the backslash starts a decimal escape, which needs three digits: \046 gives
      // a dot that belongs to the label and does not end it.
      if (index + 3 >= name.size()) return tl::make_unexpected(DnsError::BadEscape);
      int value = 0;
      for (std::size_t digit = index + 1; digit <= index + 3; ++digit) {
        if (name[digit] < '0' || name[digit] > '9') return tl::make_unexpected(DnsError::BadEscape);
        value = value * 10 + (name[digit] - '0');
      }
      // Three digits can reach 999, but a label byte holds no more than 255.
      if (value > 255) return tl::make_unexpected(DnsError::BadEscape);
      label.push_back(static_cast<char>(value));
      // Skips the digits; the loop's own step then moves past the last one.
      index += 3;
    } else {
      label.push_back(next);
      index += 1;
    }
  }
  // Text without a final dot still has its last label open here. After a final dot there is
  // nothing to close, and closing would report an empty label.
  if (!label.empty()) {
    if (auto closed = close_label(); !closed) return tl::make_unexpected(closed.error());
  }
  return labels;
}

// The counterpart of the unescaping in name_labels: splitting the result gives the same bytes
// back. Dots and backslashes get a backslash, and control bytes become three digits, so a tab is
// \009. Bytes from 0x80 up stay as they are, which keeps UTF-8 readable.
std::string escape_label(std::string_view label) {
  std::string text;
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '.' || c == '\\') {
      text.push_back('\\');
      text.push_back(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      text.push_back('\\');
      text.push_back(static_cast<char>('0' + byte / 100));
      text.push_back(static_cast<char>('0' + byte / 10 % 10));
      text.push_back(static_cast<char>('0' + byte % 10));
    } else {
      text.push_back(c);
    }
  }
  return text;
}

// Each label is followed by a dot, so the result ends in one; no labels give "." for the root.
std::string name_from_labels(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string text;
  for (const auto& label : labels) {
    text.append(escape_label(label));
    text.push_back('.');
  }
  return text;
}

// Compares the text as written, apart from ASCII case, so "a.local" and "a.local." differ, as do
// two ways of escaping the same byte.
bool names_equal(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
}

// Two names have the same key exactly when names_equal holds for them, so maps ordered by this key
// agree with direct comparison.
std::string name_key(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), lower_ascii);
  return key;
}

// Turns data into bytes that are equal when two records say the same thing, which is how the cache
// recognises a repeat. Names inside are lowered on a copy, while TXT entries keep their case. NSEC
// types are sorted when written, so their order does not matter. The type is not part of the
// result, so a key has to carry it separately, as the cache's does.
std::string record_data_key(const RecordData& data) {
  Writer writer;
  auto lowered = data;
  std::visit(
      [](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PtrData>) value.target = name_key(value.target);
        if constexpr (std::is_same_v<T, SrvData>) value.target = name_key(value.target);
        if constexpr (std::is_same_v<T, NsecData>) value.next_name = name_key(value.next_name);
      },
      lowered);
  // A key is only compared, so data that cannot be written (an invalid name given by a
  // caller) falls back to a marker plus whatever was written.
  if (!encode_data(writer, lowered, false)) writer.u8(0xff);
  return std::string(writer.bytes().begin(), writer.bytes().end());
}

}  // namespace orb::mesh::mdns
