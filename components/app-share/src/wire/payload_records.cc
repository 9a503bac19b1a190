// Each record is written once, as a template over its sink: a counter for the
// sizing pass, the byte vector for the real one, so the two can never disagree.
#include "orb/share/wire/payload_records.h"

#include <fmt/format.h>

#include <algorithm>

#include "wire/wire_bytes.h"

namespace orb::share {

namespace {

// Offers the same two calls as VectorAppender but stores nothing, so an encoder runs on it
// unchanged and yields its exact length.
class LengthCounter {
 public:
  void push_back(std::uint8_t) { ++size_; }
  void append(std::span<const std::uint8_t> bytes) { size_ += bytes.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Adds to the end of a vector that it only refers to. The vector must outlive it, and what it
// already holds is kept.
class VectorAppender {
 public:
  explicit VectorAppender(std::vector<std::uint8_t>& out) : out_(out) {}
  void push_back(std::uint8_t byte) { out_.push_back(byte); }
  void append(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  std::vector<std::uint8_t>& out_;
};

template <class Sink>
void put_u32(Sink& sink, std::uint32_t value) {
  wire::put_le(sink, value, 4);
}
template <class Sink>
void put_u64(Sink& sink, std::uint64_t value) {
  wire::put_le(sink, value, 8);
}
// An 8-byte length comes first, so 5 bytes of data take 13 on the wire and empty data takes 8.
template <class Sink>
void put_bytes(Sink& sink, std::span<const std::uint8_t> bytes) {
  put_u64(sink, bytes.size());
  sink.append(bytes);
}
template <class Sink>
void put_text(Sink& sink, const std::string& text) {
  put_bytes(sink, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The id is written with a length like other byte strings, so its 16 bytes take 24.
template <class Sink>
void put_uuid(Sink& sink, const proto::Uuid& id) {
  put_bytes(sink, id.bytes);
}
// One tag byte, 1 or 0, tells whether a value follows. An absent value costs just that byte, which
// keeps it distinct from a present but empty one.
template <class Sink, class T, class Put>
void put_optional(Sink& sink, const std::optional<T>& value, Put&& put) {
  sink.push_back(value ? 1 : 0);
  if (value) put(sink, *value);
}

// The order of the calls is the wire format, and decode_offer must read in the same order. With
// empty texts and no optional fields an offer takes 83 bytes: 8 + 8 + 4 + 8 + 24 + 8 + 1 + 4 + 1 +
// 1 + 16.
template <class Sink>
void encode_offer(Sink& sink, const TransferOffer& offer) {
  put_text(sink, offer.file_name);
  put_u64(sink, offer.file_size);
  put_u32(sink, offer.chunk_size);
  put_u64(sink, offer.total_chunks);
  put_uuid(sink, offer.sender_device_id);
  put_text(sink, offer.sender_name);
  put_optional(sink, offer.preview,
               [](Sink& s, const std::vector<std::uint8_t>& preview) { put_bytes(s, preview); });
  put_u32(sink, static_cast<std::uint32_t>(offer.compression));
  put_optional(sink, offer.relative_path,
               [](Sink& s, const std::string& path) { put_text(s, path); });
  put_optional(sink, offer.manifest,
               [](Sink& s, const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
                 put_u64(s, entries.size());
                 for (const auto& [name, size] : entries) {
                   put_text(s, name);
                   put_u64(s, size);
                 }
               });
  // Written without a length, since its size is fixed at 16 bytes and the reader knows it.
  sink.append(offer.send_nonce);
}

// The two 32-byte keys go out bare, the rest with tags or lengths. With a 64-byte signature, 3
// offered ciphers and a chosen one it comes to 64 + 73 + 11 + 2 = 150 bytes.
template <class Sink>
void encode_key_exchange(Sink& sink, const KeyExchangePayload& payload) {
  sink.append(payload.ephemeral_public_key);
  sink.append(payload.identity_public_key);
  put_optional(sink, payload.signature, [](Sink& s, const std::vector<std::uint8_t>& signature) {
    put_bytes(s, signature);
  });
  put_bytes(sink, payload.ciphers);
  put_optional(sink, payload.cipher, [](Sink& s, std::uint8_t cipher) { s.push_back(cipher); });
}

// Runs the encoder twice, first to count and then to write, so the vector is allocated once at its
// final size. The encoder must therefore write the same bytes on both runs.
template <class Record, class Encode>
std::vector<std::uint8_t> encode_sized(const Record& record, Encode encode) {
  LengthCounter counter;
  encode(counter, record);
  std::vector<std::uint8_t> out;
  out.reserve(counter.size());
  VectorAppender appender(out);
  encode(appender, record);
  return out;
}

// For fields of fixed size that carry no length on the wire; a payload that ends too early comes
// back as the reader's error.
template <std::size_t N>
wire::Read<std::array<std::uint8_t, N>> read_array(wire::PayloadReader& reader) {
  auto bytes = reader.fixed(N);
  if (!bytes) return tl::unexpected(bytes.error());
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Returns a copy, so the decoded record owns its bytes and can outlive the payload.
wire::Read<std::vector<std::uint8_t>> read_byte_vector(wire::PayloadReader& reader) {
  auto bytes = reader.byte_string();
  if (!bytes) return tl::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// An optional field: absent, or `read` of the value after the tag.
template <class T, class ReadValue>
wire::Read<std::optional<T>> read_optional(wire::PayloadReader& reader, ReadValue&& read) {
  auto present = reader.option_tag();
  if (!present) return tl::unexpected(present.error());
  if (!*present) return std::optional<T>();
  auto value = read(reader);
  if (!value) return tl::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// Stores the value on success and otherwise returns the error from the enclosing function. Inside
// a lambda it leaves only the lambda, whose result must then be passed on by an outer check. The
// target is untouched when the read fails.
#define ORB_TRY_READ(target, expression)                          \
  do {                                                            \
    auto read_result = (expression);                              \
    if (!read_result) return tl::unexpected(read_result.error()); \
    target = std::move(*read_result);                             \
  } while (false)

// Shared by the manifest inside an offer and the one that manifest_decode reads. Exactly
// kManifestFileLimit files are still allowed.
wire::Read<void> manifest_count_bounded(std::uint64_t count) {
  if (count <= kManifestFileLimit) return {};
  return tl::unexpected(wire::invalid_field(
      fmt::format("a manifest of {} files exceeds the {}-file limit", count, kManifestFileLimit)));
}

// Mirrors encode_offer field by field. Nothing marks the fields on the wire, so a change of order
// or width in one must be made in the other.
wire::Read<TransferOffer> decode_offer(wire::PayloadReader& reader) {
  TransferOffer offer;
  ORB_TRY_READ(offer.file_name, reader.text());
  ORB_TRY_READ(offer.file_size, reader.u64());
  ORB_TRY_READ(offer.chunk_size, reader.u32());
  ORB_TRY_READ(offer.total_chunks, reader.u64());
  ORB_TRY_READ(offer.sender_device_id, reader.uuid());
  ORB_TRY_READ(offer.sender_name, reader.text());
  ORB_TRY_READ(offer.preview, read_optional<std::vector<std::uint8_t>>(reader, read_byte_vector));
  std::uint32_t compression = 0;
  ORB_TRY_READ(compression, reader.u32());
  // Checked before the cast, so that the enum cannot take a value from the wire that has no
  // meaning.
  if (compression > 1) {
    return tl::unexpected(wire::invalid_field(
        fmt::format("invalid Compression index {}, expected 0 or 1", compression)));
  }
  offer.compression = static_cast<Compression>(compression);
  ORB_TRY_READ(offer.relative_path,
               read_optional<std::string>(reader, [](wire::PayloadReader& r) { return r.text(); }));
  using Entries = std::vector<std::pair<std::string, std::uint64_t>>;
  ORB_TRY_READ(offer.manifest,
               read_optional<Entries>(reader, [](wire::PayloadReader& r) -> wire::Read<Entries> {
                 auto count = r.u64();
                 if (!count) return tl::unexpected(count.error());
                 // The count comes from the peer and is checked before the loop relies on it.
                 if (auto bounded = manifest_count_bounded(*count); !bounded) {
                   return tl::unexpected(bounded.error());
                 }
                 // No reserve: a count larger than the payload runs out of elements.
                 Entries entries;
                 for (std::uint64_t i = 0; i < *count; ++i) {
                   std::pair<std::string, std::uint64_t> entry;
                   ORB_TRY_READ(entry.first, r.text());
                   ORB_TRY_READ(entry.second, r.u64());
                   entries.push_back(std::move(entry));
                 }
                 return entries;
               }));
  ORB_TRY_READ(offer.send_nonce, read_array<16>(reader));
  return offer;
}

}  // namespace

// Runs the real encoder on a counter, so the length follows each change to the format by itself.
std::size_t transfer_offer_encoded_len(const TransferOffer& offer) {
  LengthCounter counter;
  encode_offer(counter, offer);
  return counter.size();
}

// Appends to out without clearing it, so a caller can put other bytes in front.
void transfer_payload_encode_offer(const TransferOffer& offer, std::vector<std::uint8_t>& out) {
  VectorAppender appender(out);
  encode_offer(appender, offer);
}

std::vector<std::uint8_t> transfer_offer_encode_vec(const TransferOffer& offer) {
  return encode_sized(offer, [](auto& sink, const TransferOffer& o) { encode_offer(sink, o); });
}

PayloadDecoded<TransferOffer> transfer_payload_decode_offer(std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  return decode_offer(reader);
}

std::size_t key_exchange_payload_encoded_len(const KeyExchangePayload& payload) {
  LengthCounter counter;
  encode_key_exchange(counter, payload);
  return counter.size();
}

// Appends like the offer's encoder; key_exchange_payload_encode_vec is the variant that returns a
// vector of its own.
void key_exchange_payload_encode(const KeyExchangePayload& payload,
                                 std::vector<std::uint8_t>& out) {
  VectorAppender appender(out);
  encode_key_exchange(appender, payload);
}

std::vector<std::uint8_t> key_exchange_payload_encode_vec(const KeyExchangePayload& payload) {
  return encode_sized(
      payload, [](auto& sink, const KeyExchangePayload& p) { encode_key_exchange(sink, p); });
}

// Reads in the order of encode_key_exchange. The signature keeps whatever length it came with, so
// its size is still to be checked by the user of the record.
PayloadDecoded<KeyExchangePayload> transfer_payload_decode_key_exchange(
    std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  KeyExchangePayload out;
  ORB_TRY_READ(out.ephemeral_public_key, read_array<32>(reader));
  ORB_TRY_READ(out.identity_public_key, read_array<32>(reader));
  ORB_TRY_READ(out.signature, read_optional<std::vector<std::uint8_t>>(reader, read_byte_vector));
  ORB_TRY_READ(out.ciphers, read_byte_vector(reader));
  ORB_TRY_READ(out.cipher,
               read_optional<std::uint8_t>(reader, [](wire::PayloadReader& r) { return r.u8(); }));
  return out;
}

// The signature is written with its length, 8 + 64 = 72 bytes, although the size is fixed by the
// type.
std::vector<std::uint8_t> auth_payload_encode(std::span<const std::uint8_t, 64> signature) {
  std::vector<std::uint8_t> out;
  out.reserve(kAuthPayloadLen);
  VectorAppender appender(out);
  put_bytes(appender, signature);
  return out;
}

// Accepts a byte string of any length; auth_signature_from_payload then insists on 64.
PayloadDecoded<std::vector<std::uint8_t>> auth_payload_decode(
    std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  return read_byte_vector(reader);
}

// Turns the decoded bytes into a fixed-size array, and the size check must come first because the
// copy below writes as many bytes as it is given.
tl::expected<std::array<std::uint8_t, 64>, ShareError> auth_signature_from_payload(
    std::span<const std::uint8_t> signature) {
  if (signature.size() != 64) {
    return tl::unexpected(ShareError::protocol("initiator signature wrong length"));
  }
  std::array<std::uint8_t, 64> out;
  std::copy(signature.begin(), signature.end(), out.begin());
  return out;
}

// An 8-byte little-endian number and the bare 32-byte hash, 40 bytes in all. A last_chunk_seq of
// 258 starts with the bytes 02 01, followed by six zeros.
std::vector<std::uint8_t> resume_payload_encode(const ResumePayload& payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kResumePayloadLen);
  wire::put_le(out, payload.last_chunk_seq, 8);
  out.insert(out.end(), payload.prefix_hash.begin(), payload.prefix_hash.end());
  return out;
}

PayloadDecoded<ResumePayload> transfer_payload_decode_resume(
    std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  ResumePayload out;
  ORB_TRY_READ(out.last_chunk_seq, reader.u64());
  ORB_TRY_READ(out.prefix_hash, read_array<32>(reader));
  return out;
}

// The whole payload is the 8-byte little-endian number.
std::vector<std::uint8_t> resume_ack_payload_encode(const ResumeAckPayload& payload) {
  std::vector<std::uint8_t> out;
  out.reserve(kResumeAckPayloadLen);
  wire::put_le(out, payload.start_chunk, 8);
  return out;
}

PayloadDecoded<ResumeAckPayload> resume_ack_payload_decode(std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  ResumeAckPayload out;
  ORB_TRY_READ(out.start_chunk, reader.u64());
  return out;
}

// The hash is the entire payload, with no length in front, which is why the decoder reads a fixed
// 32 bytes.
std::vector<std::uint8_t> done_payload_encode(const DonePayload& payload) {
  return std::vector<std::uint8_t>(payload.file_hash.begin(), payload.file_hash.end());
}

PayloadDecoded<DonePayload> done_payload_decode(std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  DonePayload out;
  ORB_TRY_READ(out.file_hash, read_array<32>(reader));
  return out;
}

// Adds up the length of each offer behind a header of fixed size, which must match the id and
// count that manifest_decode reads first.
std::size_t manifest_encoded_len(const Manifest& manifest) {
  std::size_t length = proto::kManifestHeaderSize;
  for (const auto& offer : manifest.files)
    length += transfer_offer_encoded_len(offer);
  return length;
}

// Reads the transfer id, the file count and then that many offers. One bad offer fails the whole
// manifest, so no shortened list is returned.
PayloadDecoded<Manifest> manifest_decode(std::span<const std::uint8_t> payload) {
  wire::PayloadReader reader(payload);
  Manifest manifest;
  ORB_TRY_READ(manifest.transfer_id, reader.uuid());
  std::uint64_t count = 0;
  ORB_TRY_READ(count, reader.u64());
  if (auto bounded = manifest_count_bounded(count); !bounded) {
    return tl::unexpected(bounded.error());
  }
  // The list grows as offers are read, so a count larger than the payload ends in a read error and
  // not in a large allocation.
  for (std::uint64_t i = 0; i < count; ++i) {
    TransferOffer offer;
    ORB_TRY_READ(offer, decode_offer(reader));
    manifest.files.push_back(std::move(offer));
  }
  return manifest;
}

// Combines device id and nonce byte by byte with XOR: 0x0f and 0xf0 give 0xff. For one sender the
// key differs whenever the nonce does, and repeating the same offer gives the same key.
std::array<std::uint8_t, 16> offer_identity_key(const TransferOffer& offer) {
  std::array<std::uint8_t, 16> key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = offer.sender_device_id.bytes[i] ^ offer.send_nonce[i];
  }
  return key;
}

#undef ORB_TRY_READ

}  // namespace orb::share
