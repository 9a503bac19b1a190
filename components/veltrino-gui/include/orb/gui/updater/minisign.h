// Minisign public keys and signatures, read here and checked with libsodium's Ed25519.
// A key file's second line is base64 of "Ed", an 8-byte key id and the 32-byte key; a
// signature file's second line is base64 of "ED" (the signature covers the BLAKE2b-512
// digest of the file, minisign's default) or "Ed" (it covers the bytes themselves), the
// key id and the signature; its fourth line signs that signature followed by the
// trusted comment of line three. Failures are the texts the updater logs.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace orb::gui::updater {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"
  MinisignKeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// `text` is base64 of the whole key file (the build setting's form). Failures read
// "update key: {reason}".
tl::expected<MinisignPublicKey, std::string> minisign_public_key_decode(std::string_view text);
// `text` is the signature file itself. Failures read "update signature: {reason}".
tl::expected<MinisignSignature, std::string> minisign_signature_decode(std::string_view text);
// Standard base64 with padding, nothing around it; none when `text` is not that.
std::optional<std::vector<std::uint8_t>> minisign_base64_decode(std::string_view text);
// As minisign shows a key id: 16 upper-case hex digits.
std::string minisign_key_id_text(const MinisignKeyId& key_id);

// Checks bytes against a signature as they arrive: the digest is fed piece by piece, so
// a prehashed signature is checked without a second pass over the archive.
class MinisignVerifier {
 public:
  MinisignVerifier(MinisignPublicKey key, MinisignSignature signature);
  void update(std::span<const std::uint8_t> piece);
  // `whole` is every byte fed (only the legacy form signs the bytes themselves).
  // `expected_comment` is the trusted comment the release must carry.
  tl::expected<void, std::string> finish(std::span<const std::uint8_t> whole, std::string_view expected_comment);

 private:
  MinisignPublicKey key_;
  MinisignSignature signature_;
  crypto_generichash_state digest_{};
};

}  // namespace orb::gui::updater
