// The recipient's side of the sealed box and of the diagnostic upload, which the
// programs never run: a key pair for a test's own diagnostic service, and the opening
// of what was sealed to it the way that service does, from the Ed25519 secret key alone
// (with HKDF straight from OpenSSL, not the code under test), then the zlib stream.
// Header-only: the tests that need it link libsodium, OpenSSL and zlib through
// orb-crypto already.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orb/crypto/diag_upload.h"
#include "orb/crypto/labels.h"
#include "support/scoped_env.h"

namespace orb::test {

struct DiagServiceKeys {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  // The public key as VELTRINO_TEST_DIAG_UPLOAD_KEY takes it: 64 hex digits.
  std::string public_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const auto byte : public_key) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0x0f];
    }
    return hex;
  }
};

inline DiagServiceKeys diag_service_keys() {
  if (sodium_init() < 0) std::abort();
  DiagServiceKeys keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

namespace detail {

inline bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                        std::string_view info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::size_t length = out.size();
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

}  // namespace detail

// The plaintext of a sealed box, or none when it is not one for this secret key or was
// changed on the way.
inline std::optional<std::vector<std::uint8_t>> sealed_box_open(
    std::span<const std::uint8_t, 64> secret_key, std::span<const std::uint8_t> box) {
  if (box.size() < 48) return std::nullopt;
  std::array<std::uint8_t, 32> x_secret;
  std::array<std::uint8_t, 32> x_public;
  if (crypto_sign_ed25519_sk_to_curve25519(x_secret.data(), secret_key.data()) != 0) {
    return std::nullopt;
  }
  crypto_scalarmult_base(x_public.data(), x_secret.data());
  std::array<std::uint8_t, 32> shared;
  if (crypto_scalarmult(shared.data(), x_secret.data(), box.data()) != 0) return std::nullopt;
  std::array<std::uint8_t, 64> salt;
  std::copy(box.begin(), box.begin() + 32, salt.begin());
  std::copy(x_public.begin(), x_public.end(), salt.begin() + 32);
  std::array<std::uint8_t, 32> key;
  if (!detail::hkdf_sha256(salt, shared, crypto::labels::kSealedBox, key)) return std::nullopt;

  const std::size_t n = box.size() - 48;
  std::vector<std::uint8_t> plain(n);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const std::array<std::uint8_t, 12> nonce{};
  int length = 0;
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, box.data() + 32, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                          const_cast<std::uint8_t*>(box.data() + 32 + n)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &length) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

// The bytes of one whole zlib stream, or none when it is not one.
inline std::optional<std::string> inflate_all(std::span<const std::uint8_t> stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  std::array<char, 65536> buffer;
  int rc = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The JSON text sealed in `sealed`, or none when it does not open or inflate.
inline std::optional<std::string> diag_upload_open(const DiagServiceKeys& keys,
                                                   std::span<const std::uint8_t> sealed) {
  auto compressed = sealed_box_open(keys.secret_key, sealed);
  if (!compressed) return std::nullopt;
  return inflate_all(*compressed);
}

// What a service started without the test key answers a report request with, where no
// diagnostic service listens: the build error in a build without a key of its own, the
// start of an upload error in one with a key.
inline std::string diag_report_failure_without_test_key() {
  ScopedEnv unset(std::string(crypto::kDiagUploadTestKeyEnv), nullptr);
  return crypto::diag_upload_recipient_key()
             ? "diagnostic report failed: failed to upload diagnostic report: "
             : "diagnostic report failed: failed to build diagnostic report: no diagnostic upload "
               "key is built into this program";
}

}  // namespace orb::test
