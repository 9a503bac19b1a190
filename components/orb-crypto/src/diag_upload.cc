// Writes the report as compact JSON, deflates it into a zlib stream and seals it.
#include "orb/crypto/diag_upload.h"

#include <zlib.h>

#include <cstdlib>
#include <string_view>

#include "orb/crypto/sealed_box.h"
#include "orb/proto/record_encode.h"

#ifndef VELTRINO_DIAG_UPLOAD_KEY_HEX
#define VELTRINO_DIAG_UPLOAD_KEY_HEX ""
#endif

namespace orb::crypto {
namespace {

constexpr std::string_view kBuiltInKeyHex = VELTRINO_DIAG_UPLOAD_KEY_HEX;

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool key_hex_is_valid(std::string_view hex) {
  if (hex.empty()) return true;
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (hex_digit(c) < 0) return false;
  }
  return true;
}
static_assert(key_hex_is_valid(kBuiltInKeyHex),
              "VELTRINO_DIAG_UPLOAD_KEY must be empty or 64 hex digits");

tl::expected<std::vector<std::uint8_t>, CryptoError> zlib_compress(std::string_view text) {
  std::vector<std::uint8_t> out(compressBound(static_cast<uLong>(text.size())));
  uLongf out_len = static_cast<uLongf>(out.size());
  const int rc = compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(text.data()),
                           static_cast<uLong>(text.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) {
    return tl::unexpected(CryptoError::report(std::string("compress: ") + zError(rc)));
  }
  out.resize(out_len);
  return out;
}

}  // namespace

std::string diag_upload_json(const DiagnosticReport& report) {
  return proto::encode_to_string(report);
}

tl::expected<std::vector<std::uint8_t>, CryptoError> diag_upload_body_for(
    std::span<const std::uint8_t, 32> recipient_identity_key, const DiagnosticReport& report) {
  // The JSON writer cannot fail: it writes into memory and replaces invalid UTF-8.
  const std::string text = diag_upload_json(report);
  auto compressed = zlib_compress(text);
  if (!compressed) return tl::unexpected(std::move(compressed.error()));
  return sealed_box_seal(recipient_identity_key, *compressed);
}

std::optional<std::array<std::uint8_t, 32>> key_from_hex(std::string_view hex) {
  if (hex.size() != 64 || !key_hex_is_valid(hex)) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  }
  return key;
}

std::optional<std::array<std::uint8_t, 32>> diag_upload_recipient_key() {
  if (!kBuiltInKeyHex.empty()) return key_from_hex(kBuiltInKeyHex);
  const char* test_key = std::getenv(std::string(kDiagUploadTestKeyEnv).c_str());
  if (test_key == nullptr) return std::nullopt;
  return key_from_hex(test_key);
}

tl::expected<std::vector<std::uint8_t>, CryptoError> diag_upload_body_to_json(
    const DiagnosticReport& report) {
  const auto key = diag_upload_recipient_key();
  if (!key) {
    return tl::unexpected(
        CryptoError::report("no diagnostic upload key is built into this program"));
  }
  return diag_upload_body_for(*key, report);
}

}  // namespace orb::crypto
