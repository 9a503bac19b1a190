// The records carried as frame payloads and in the QUIC manifest, in one compact
// fixed-width encoding: little-endian u8/u32/u64; texts and byte strings as a u64
// length and the bytes; a UUID as a byte string of exactly 16 bytes in the order of
// its text form; fixed arrays as their bytes alone; an optional value as a tag byte
// (0 absent, 1 present) before it; an enumeration as its u32 index; a list as a u64
// count and the elements. No names, no record length, no padding.
//
// Encoders cannot fail; the _vec forms size the record first and allocate once.
// Decoders read the fields in order and ignore bytes after the last; they fail with
// an IoError: UnexpectedEof when the payload ends inside a field, InvalidData with
// the field's text for invalid UTF-8 ("invalid UTF-8 in a text field"), a UUID of
// another length ("UUID parsing failed: invalid length: expected 16 bytes, found
// {}"), an optional tag other than 0 or 1 ("invalid option tag {}, expected 0 or 1")
// and an unknown compression ("invalid Compression index {}, expected 0 or 1").
// A length that runs past the end fails before anything is allocated for it, and a
// list count never reserves memory: its elements run out first. Callers turn a
// failure into a ShareError with share_error_from_payload_decode and their context
// ("invalid offer payload", ...).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/proto/io_error.h"
#include "orb/proto/manifest.h"
#include "orb/proto/uuid.h"
#include "orb/share/chunk/compression.h"
#include "orb/share/core/share_error.h"

namespace orb::share {

template <class T>
using PayloadDecoded = tl::expected<T, proto::IoError>;

// The offer of one file, as it travels between devices.
struct TransferOffer {
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
  proto::Uuid sender_device_id;
  std::string sender_name;
  std::optional<std::vector<std::uint8_t>> preview;
  Compression compression = Compression::None;
  std::optional<std::string> relative_path;
  // (name, size) of every file of the batch.
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> manifest;
  std::array<std::uint8_t, 16> send_nonce{};

  bool operator==(const TransferOffer&) const = default;
};

using Manifest = proto::Manifest<TransferOffer>;

// The most files one offer may name, in a manifest or in an offer's list of the batch. Each
// file costs the receiver work before anyone has decided on the offer, so a larger count is
// refused as it is read, before any file is decoded.
inline constexpr std::uint64_t kManifestFileLimit = 10000;

struct KeyExchangePayload {
  std::array<std::uint8_t, 32> ephemeral_public_key{};
  std::array<std::uint8_t, 32> identity_public_key{};
  std::optional<std::vector<std::uint8_t>> signature;  // the responder's
  std::vector<std::uint8_t> ciphers;                   // one CipherSuite value per byte
  std::optional<std::uint8_t> cipher;                  // the responder's choice

  bool operator==(const KeyExchangePayload&) const = default;
};

struct ResumePayload {
  std::uint64_t last_chunk_seq = 0;
  std::array<std::uint8_t, 32> prefix_hash{};
  bool operator==(const ResumePayload&) const = default;
};

struct ResumeAckPayload {
  std::uint64_t start_chunk = 0;
  bool operator==(const ResumeAckPayload&) const = default;
};

struct DonePayload {
  std::array<std::uint8_t, 32> file_hash{};
  bool operator==(const DonePayload&) const = default;
};

inline constexpr std::size_t kResumePayloadLen = 40;
inline constexpr std::size_t kResumeAckPayloadLen = 8;
inline constexpr std::size_t kDonePayloadLen = 32;
inline constexpr std::size_t kAuthPayloadLen = 72;

std::size_t transfer_offer_encoded_len(const TransferOffer& offer);
void transfer_payload_encode_offer(const TransferOffer& offer, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> transfer_offer_encode_vec(const TransferOffer& offer);
PayloadDecoded<TransferOffer> transfer_payload_decode_offer(std::span<const std::uint8_t> payload);

std::size_t key_exchange_payload_encoded_len(const KeyExchangePayload& payload);
void key_exchange_payload_encode(const KeyExchangePayload& payload, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> key_exchange_payload_encode_vec(const KeyExchangePayload& payload);
PayloadDecoded<KeyExchangePayload> transfer_payload_decode_key_exchange(
    std::span<const std::uint8_t> payload);

// The initiator's signature as a byte string: u64 64, then the 64 bytes.
std::vector<std::uint8_t> auth_payload_encode(std::span<const std::uint8_t, 64> signature);
// The byte string of an Auth payload, of whatever length it declares.
PayloadDecoded<std::vector<std::uint8_t>> auth_payload_decode(
    std::span<const std::uint8_t> payload);
// Exactly 64 bytes, else Protocol "initiator signature wrong length".
tl::expected<std::array<std::uint8_t, 64>, ShareError> auth_signature_from_payload(
    std::span<const std::uint8_t> signature);

std::vector<std::uint8_t> resume_payload_encode(const ResumePayload& payload);
PayloadDecoded<ResumePayload> transfer_payload_decode_resume(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> resume_ack_payload_encode(const ResumeAckPayload& payload);
PayloadDecoded<ResumeAckPayload> resume_ack_payload_decode(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> done_payload_encode(const DonePayload& payload);
PayloadDecoded<DonePayload> done_payload_decode(std::span<const std::uint8_t> payload);

std::size_t manifest_encoded_len(const Manifest& manifest);
PayloadDecoded<Manifest> manifest_decode(std::span<const std::uint8_t> payload);

// The 16 bytes of sender_device_id XOR send_nonce: one send of one device, so an
// offer seen twice is recognised.
std::array<std::uint8_t, 16> offer_identity_key(const TransferOffer& offer);

}  // namespace orb::share
