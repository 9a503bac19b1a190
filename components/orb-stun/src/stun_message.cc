/*
 * Builds, parses and checks STUN messages. A builder starts with `stun_message_new`, which draws
 * the transaction id, passes the message by value through `stun_add_*` functions that append
 * encoded attributes to the body, and ends with `stun_message_finish`, which puts the header in
 * front and the fingerprint behind. The order counts: an integrity attribute covers the body as it
 * stands at that moment, so whatever it must protect goes in first. For reading, one attribute
 * walk serves both the parser and the integrity check; parsing alone verifies neither checksum.
 */
#include "orb/stun/stun_message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <zlib.h>

#include <stdexcept>

#include "message_checks.h"
#include "wire_bytes.h"

namespace orb::stun {
namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The caller passes `length` because both checksums run over a header that already counts an
// attribute not yet in the body.
Bytes header(const StunMessage& message, std::size_t length) {
  Bytes out;
  out.reserve(kHeaderSize + message.body.size() + 32);
  append_u16(out, message.message_type);
  append_u16(out, static_cast<std::uint16_t>(length));
  append_u32(out, kMagicCookie);
  out.insert(out.end(), message.transaction_id.begin(), message.transaction_id.end());
  return out;
}

// The 16 bytes an IPv6 XOR address is masked with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& id) {
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  return mask;
}

Bytes xor_address_value(const SocketAddress& address, const TransactionId& id) {
  Bytes value{0};
  const auto mask = xor_mask(id);
  const auto port = static_cast<std::uint16_t>(address.port() ^ 0x2112);
  if (address.address().is_v4()) {
    value.push_back(static_cast<std::uint8_t>(AddressFamily::IPv4));
    append_u16(value, port);
    const auto octets = address.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i)
      value.push_back(octets[i] ^ mask[i]);
  } else {
    value.push_back(static_cast<std::uint8_t>(AddressFamily::IPv6));
    append_u16(value, port);
    const auto octets = address.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i)
      value.push_back(octets[i] ^ mask[i]);
  }
  return value;
}

// XOR undoes itself, so the encoder's mask decodes too, provided `id` is the one of the message
// that carried the value. The port needs 4 bytes, a whole IPv4 value 8 and an IPv6 one 20; a
// shorter value or another family gives nothing, and extra bytes are ignored.
std::optional<SocketAddress> xor_address_decode(std::span<const std::uint8_t> value,
                                                const TransactionId& id) {
  if (value.size() < 4) return std::nullopt;
  const auto mask = xor_mask(id);
  const auto port = static_cast<std::uint16_t>(read_u16(value, 2) ^ 0x2112);
  if (value[1] == static_cast<std::uint8_t>(AddressFamily::IPv4) && value.size() >= 8) {
    boost::asio::ip::address_v4::bytes_type octets;
    for (std::size_t i = 0; i < 4; ++i)
      octets[i] = value[4 + i] ^ mask[i];
    return SocketAddress(boost::asio::ip::address_v4(octets), port);
  }
  if (value[1] == static_cast<std::uint8_t>(AddressFamily::IPv6) && value.size() >= 20) {
    boost::asio::ip::address_v6::bytes_type octets;
    for (std::size_t i = 0; i < 16; ++i)
      octets[i] = value[4 + i] ^ mask[i];
    return SocketAddress(boost::asio::ip::address_v6(octets), port);
  }
  return std::nullopt;
}

// Strict check, made before bytes from the wire become a string. C0 and C1 could only start
// overlong two-byte forms and are refused as lead bytes, so the later overlong test handles
// lengths 3 and 4 only. For example E0 80 80 decodes to 0 and fails as below 0x800, and ED A0 80
// decodes to the surrogate 0xD800.
bool utf8_is_valid(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below would read past
    // it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (text[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000) ||
        (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// When an attribute repeats, the last usable one wins, except for MAPPED-ADDRESS. A value of the
// wrong size leaves its field as it was, but an undecodable XOR address or a realm that is not
// UTF-8 clears what an earlier one had set. Unknown types are skipped without failing the message.
void decode_attribute(StunMessage& message, std::uint16_t type,
                      std::span<const std::uint8_t> value) {
  switch (type) {
    case kAttrMappedAddress:
      // Only a fallback: it fills the field while that is empty, and XOR-MAPPED-ADDRESS assigns
      // without asking, so a decodable XOR form wins in whichever order the two arrive.
      if (!message.mapped_address && value.size() >= 8 && value[1] == 0x01) {
        boost::asio::ip::address_v4::bytes_type octets{value[4], value[5], value[6], value[7]};
        message.mapped_address =
            SocketAddress(boost::asio::ip::address_v4(octets), read_u16(value, 2));
      }
      break;
    case kAttrErrorCode:
      if (value.size() >= 4) {
        // The hundreds digit and the remainder travel in separate bytes: 4 and 38 give 438.
        message.error_code = static_cast<std::uint16_t>(value[2] * 100 + value[3]);
      }
      break;
    case kAttrChannelNumber:
      if (value.size() >= 2) message.channel_number = read_u16(value, 0);
      break;
    case kAttrLifetime:
      if (value.size() >= 4) message.lifetime = read_u32(value, 0);
      break;
    case kAttrXorPeerAddress:
      message.xor_peer_address = xor_address_decode(value, message.transaction_id);
      break;
    case kAttrData:
      message.data = Bytes(value.begin(), value.end());
      break;
    case kAttrRealm:
      if (utf8_is_valid(value)) {
        message.realm = std::string(value.begin(), value.end());
      } else {
        message.realm.reset();
      }
      break;
    case kAttrNonce:
      message.nonce = Bytes(value.begin(), value.end());
      break;
    case kAttrXorRelayedAddress:
      message.xor_relayed_address = xor_address_decode(value, message.transaction_id);
      break;
    case kAttrRequestedAddressFamily:
      if (value.size() >= 1) message.requested_family = value[0];
      break;
    case kAttrXorMappedAddress:
      message.mapped_address = xor_address_decode(value, message.transaction_id);
      break;
    case kAttrUsername:
      if (utf8_is_valid(value)) message.username = std::string(value.begin(), value.end());
      break;
    case kAttrPriority:
      if (value.size() == 4) message.priority = read_u32(value, 0);
      break;
    case kAttrUseCandidate:
      message.use_candidate = true;
      break;
    case kAttrIceControlled:
      if (value.size() == 8) message.ice_controlled = read_u64(value, 0);
      break;
    case kAttrIceControlling:
      if (value.size() == 8) message.ice_controlling = read_u64(value, 0);
      break;
    default:
      break;
  }
}

// Calls `visit(type, offset, value)` for each attribute of a whole message in order,
// until it returns false or an attribute runs past the message. False when the bytes
// are no STUN header or shorter than the header says.
template <typename Visit>
bool for_each_attribute(std::span<const std::uint8_t> bytes, Visit visit) {
  // The size test has to come first, since the cookie is read at offset 4.
  if (bytes.size() < kHeaderSize || read_u32(bytes, 4) != kMagicCookie) return false;
  // The header's length decides where the message ends; bytes after `end` are never visited.
  const std::size_t end = kHeaderSize + read_u16(bytes, 2);
  if (bytes.size() < end) return false;
  std::size_t at = kHeaderSize;
  // The subtraction is unsigned, so `at` must not pass `end` when it is evaluated; the break at
  // the bottom ensures that. With `end` at 29 and a 5-byte value starting its attribute at 20, the
  // fill moves `at` to 32: the attribute has been visited and the walk stops there.
  while (end - at >= 4) {
    const std::uint16_t type = read_u16(bytes, at);
    const std::size_t length = read_u16(bytes, at + 2);
    if (length > end - at - 4) break;
    // Stopping early still returns true, which speaks only for the header and the total size. A
    // visitor that reaches a verdict has to keep it in a variable of its own.
    if (!visit(type, at, bytes.subspan(at + 4, length))) break;
    at += 4 + padded_to_four(length);
    if (at > end) break;
  }
  return true;
}

}  // namespace

// HMAC writes exactly 20 bytes for SHA-1, the size of `digest`. `covered` must begin with a header
// whose length already counts the integrity attribute, or the other side computes a different
// value.
std::array<std::uint8_t, 20> stun_message_integrity(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> covered) {
  std::array<std::uint8_t, 20> digest{};
  unsigned digest_length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered.data(), covered.size(),
       digest.data(), &digest_length);
  return digest;
}

std::uint32_t stun_fingerprint_value(std::span<const std::uint8_t> covered) {
  // The inner call with Z_NULL returns zlib's starting value for a CRC.
  const auto crc = crc32(crc32(0L, Z_NULL, 0), covered.data(), static_cast<uInt>(covered.size()));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

StunMessage stun_message_new(std::uint16_t message_type) {
  // `sodium_init` returns 1 when the library is already set up, so calling it for each message is
  // fine and only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  StunMessage message;
  message.message_type = message_type;
  // The id has to exist before an XOR address is added, because IPv6 addresses are masked with it.
  randombytes_buf(message.transaction_id.data(), message.transaction_id.size());
  return message;
}

StunMessage stun_add_lifetime(StunMessage message, std::uint32_t seconds) {
  Bytes value;
  append_u32(value, seconds);
  append_attribute(message.body, kAttrLifetime, value);
  return message;
}

// The value is masked with the id the message has now; giving the message another id afterwards
// would make an IPv6 peer decode to a different address.
StunMessage stun_add_xor_peer_address(StunMessage message, const SocketAddress& peer_address) {
  const Bytes value = xor_address_value(peer_address, message.transaction_id);
  append_attribute(message.body, kAttrXorPeerAddress, value);
  return message;
}

StunMessage stun_add_requested_transport(StunMessage message, std::uint8_t protocol) {
  // The protocol takes the first byte and three zero bytes fill up the 32-bit value.
  const std::uint8_t value[4] = {protocol, 0, 0, 0};
  append_attribute(message.body, kAttrRequestedTransport, value);
  return message;
}

StunMessage stun_add_requested_family(StunMessage message, AddressFamily family) {
  const std::uint8_t value[4] = {static_cast<std::uint8_t>(family), 0, 0, 0};
  append_attribute(message.body, kAttrRequestedAddressFamily, value);
  return message;
}

// The three credentials attributes are appended before the HMAC is taken, so it covers them along
// with everything added earlier. Attributes added after this call are outside it. `key` is used as
// it is, in the form `turn_long_term_key` returns.
StunMessage stun_add_long_term_auth(StunMessage message, std::string_view user_name,
                                    std::string_view realm, std::span<const std::uint8_t> nonce,
                                    const LongTermKey& key) {
  append_attribute(message.body, kAttrUsername, text_bytes(user_name));
  append_attribute(message.body, kAttrRealm, text_bytes(realm));
  append_attribute(message.body, kAttrNonce, nonce);
  // The HMAC covers a header whose length already counts MESSAGE-INTEGRITY (4 + 20).
  Bytes covered = header(message, message.body.size() + 24);
  covered.insert(covered.end(), message.body.begin(), message.body.end());
  append_attribute(message.body, kAttrMessageIntegrity, stun_message_integrity(key, covered));
  return message;
}

StunMessage stun_add_username(StunMessage message, std::string_view user_name) {
  append_attribute(message.body, kAttrUsername, text_bytes(user_name));
  return message;
}

StunMessage stun_add_priority(StunMessage message, std::uint32_t priority) {
  Bytes value;
  append_u32(value, priority);
  append_attribute(message.body, kAttrPriority, value);
  return message;
}

StunMessage stun_add_use_candidate(StunMessage message) {
  // An empty value is enough: the presence of the attribute is the whole signal, and the parser
  // sets its flag without looking at the value.
  append_attribute(message.body, kAttrUseCandidate, {});
  return message;
}

StunMessage stun_add_ice_controlling(StunMessage message, std::uint64_t tie_breaker) {
  Bytes value;
  append_u64(value, tie_breaker);
  append_attribute(message.body, kAttrIceControlling, value);
  return message;
}

StunMessage stun_add_ice_controlled(StunMessage message, std::uint64_t tie_breaker) {
  Bytes value;
  append_u64(value, tie_breaker);
  append_attribute(message.body, kAttrIceControlled, value);
  return message;
}

StunMessage stun_add_xor_mapped_address(StunMessage message, const SocketAddress& address) {
  const Bytes value = xor_address_value(address, message.transaction_id);
  append_attribute(message.body, kAttrXorMappedAddress, value);
  return message;
}

StunMessage stun_add_error_code(StunMessage message, std::uint16_t code, std::string_view reason) {
  // Two zero bytes, then the code split as the parser expects it: 438 becomes 4 and 38. The reason
  // text follows directly; the parser does not keep it.
  Bytes value{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  value.insert(value.end(), reason.begin(), reason.end());
  append_attribute(message.body, kAttrErrorCode, value);
  return message;
}

// Unlike the long-term variant, this adds no credentials attributes and keys the HMAC with the
// password's own bytes instead of a digest. A USERNAME that should be covered has to be added
// before.
StunMessage stun_add_short_term_integrity(StunMessage message, std::string_view password) {
  // The 24 is the integrity attribute still to come: 4 bytes of type and length, then 20 of
  // digest.
  Bytes covered = header(message, message.body.size() + 24);
  covered.insert(covered.end(), message.body.begin(), message.body.end());
  append_attribute(message.body, kAttrMessageIntegrity,
                   stun_message_integrity(text_bytes(password), covered));
  return message;
}

Bytes stun_message_finish(StunMessage message) {
  // The 8 counts the FINGERPRINT attribute before it exists, as the CRC must run over the final
  // length field. An empty body thus gives a length of 8 and a message of 28 bytes.
  Bytes out = header(message, message.body.size() + 8);
  out.insert(out.end(), message.body.begin(), message.body.end());
  const std::uint32_t fingerprint = stun_fingerprint_value(out);
  append_u16(out, kAttrFingerprint);
  append_u16(out, 4);
  append_u32(out, fingerprint);
  return out;
}

// MD5 over "user:realm:password", which fills 16 bytes of the key. The realm is part of it, so a
// changed realm needs a new key, while a changed nonce does not.
LongTermKey turn_long_term_key(std::string_view user_name, std::string_view realm,
                               std::string_view password) {
  std::string text;
  text.reserve(user_name.size() + realm.size() + password.size() + 2);
  text.append(user_name).append(":").append(realm).append(":").append(password);
  LongTermKey key{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &length, EVP_md5(), nullptr);
  return key;
}

// Gives nothing when the bytes are shorter than a header, lack the cookie or end before the
// announced length. An attribute that overruns the message is no failure: the walk stops and the
// fields read up to there are returned.
std::optional<StunMessage> stun_message_parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  StunMessage message;
  message.message_type = read_u16(bytes, 0);
  // Copied before the walk, because decoding XOR addresses needs the id.
  std::copy(bytes.begin() + 8, bytes.begin() + 20, message.transaction_id.begin());
  const bool whole = for_each_attribute(
      bytes, [&message](std::uint16_t type, std::size_t, std::span<const std::uint8_t> value) {
        decode_attribute(message, type, value);
        return true;
      });
  if (!whole) return std::nullopt;
  return message;
}

// The first MESSAGE-INTEGRITY decides. A message without one, or with one whose value is not 20
// bytes, is not valid.
bool stun_integrity_is_valid(std::span<const std::uint8_t> bytes,
                             std::span<const std::uint8_t> key) {
  bool valid = false;
  const bool whole = for_each_attribute(
      bytes, [&](std::uint16_t type, std::size_t at, std::span<const std::uint8_t> value) {
        if (type != kAttrMessageIntegrity) return true;
        if (value.size() != 20) return false;
        // The covered header's length runs to the end of MESSAGE-INTEGRITY.
        Bytes covered(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        // The header on the wire also counts what follows the integrity attribute, so the copy's
        // length is rewritten to what the sender hashed. With the attribute at offset 60 the
        // length becomes 64, where a message that goes on with a FINGERPRINT says 72.
        const std::size_t through = at + 24 - kHeaderSize;
        covered[2] = static_cast<std::uint8_t>(through >> 8);
        covered[3] = static_cast<std::uint8_t>(through);
        const auto expected = stun_message_integrity(key, covered);
        if (!std::equal(expected.begin(), expected.end(), value.begin())) return false;
        const std::size_t end = kHeaderSize + read_u16(bytes, 2);
        const std::size_t after = at + 24;
        // A FINGERPRINT directly behind the integrity attribute must match too; if there is none,
        // the HMAC alone decides. Its CRC is taken over the received bytes, not over `covered`,
        // because the sender computed it with the full length in the header.
        valid = end - after < 8 || read_u16(bytes, after) != kAttrFingerprint ||
                read_u32(bytes, after + 4) == stun_fingerprint_value(bytes.first(after));
        return false;
      });
  return whole && valid;
}

// Replaces the stored nonce, so requests built from `auth` afterwards carry the new one. The key
// stays usable since the nonce is not part of it.
void turn_auth_set_nonce(TurnAllocationAuth& auth, std::span<const std::uint8_t> nonce) {
  auth.nonce.assign(nonce.begin(), nonce.end());
}

}  // namespace orb::stun
