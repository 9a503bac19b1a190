// ChaCha20-Poly1305 and AES-256-GCM through OpenSSL's EVP interface, in place. A
// failed open undoes its own decryption before it returns.
#include "aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orb::crypto {
namespace {

const EVP_CIPHER* cipher_of(CipherSuite suite) {
  // Fetched once per process and never freed (see hkdf.cc). OpenSSL's AES-GCM picks its
  // AES-NI and PCLMULQDQ code itself when the processor has them, with the same output.
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return suite == CipherSuite::Aes256Gcm ? gcm : chacha;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A context per call, freed on every way out: freeing wipes the key schedule and the
// GHASH and Poly1305 keys inside it, so nothing of a chunk or sealed-box key outlives the
// call once the caller has wiped its own copy. Only the cipher lookup is shared.
CipherCtx context_for(CipherSuite suite) {
  const EVP_CIPHER* cipher = cipher_of(suite);
  if (cipher == nullptr) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, 1, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// EVP lengths are int; a sealed box may in principle exceed that.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

// Runs the cipher over `len` bytes; `processed` counts the bytes already turned when
// it stops early, so a caller can undo exactly those.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len,
            std::size_t* processed = nullptr) {
  std::size_t done = 0;
  bool ok = true;
  while (done < len) {
    const std::size_t step = len - done < kMaxStep ? len - done : kMaxStep;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &written, in + done,
                         static_cast<int>(step)) != 1) {
      ok = false;
      break;
    }
    if (out != nullptr && static_cast<std::size_t>(written) != step) {
      // These ciphers never hold bytes back; if one did, the written part still counts.
      done += static_cast<std::size_t>(written);
      ok = false;
      break;
    }
    done += step;
  }
  if (processed != nullptr) *processed = done;
  return ok;
}

bool start(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t, kAeadKeyLen> key,
           std::span<const std::uint8_t, kAeadNonceLen> nonce,
           std::span<const std::uint8_t> associated_data, int encrypt) {
  if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), encrypt, nullptr) != 1) {
    return false;
  }
  return associated_data.empty() ||
         update(ctx, nullptr, associated_data.data(), associated_data.size());
}

}  // namespace

bool aead_encrypt(CipherSuite suite, std::span<const std::uint8_t, kAeadKeyLen> key,
                  std::span<const std::uint8_t, kAeadNonceLen> nonce,
                  std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, kAeadTagLen> tag) {
  const CipherCtx owned = context_for(suite);
  EVP_CIPHER_CTX* ctx = owned.get();
  int final_len = 0;
  const bool ok =
      ctx != nullptr && start(ctx, key, nonce, associated_data, 1) &&
      update(ctx, data.data(), data.data(), data.size()) &&
      EVP_CipherFinal_ex(ctx, data.data() + data.size(), &final_len) == 1 && final_len == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) ==
          1;
  ERR_clear_error();
  return ok;
}

bool aead_decrypt(CipherSuite suite, std::span<const std::uint8_t, kAeadKeyLen> key,
                  std::span<const std::uint8_t, kAeadNonceLen> nonce,
                  std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> data,
                  std::span<const std::uint8_t, kAeadTagLen> tag) {
  const CipherCtx owned = context_for(suite);
  EVP_CIPHER_CTX* ctx = owned.get();
  if (ctx == nullptr || !start(ctx, key, nonce, associated_data, 0)) {
    ERR_clear_error();
    return false;
  }
  std::array<std::uint8_t, kAeadTagLen> expected_tag;
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected_tag.size()),
                          expected_tag.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  // Once the update has run, `data` holds keystream-xored bytes whether or not the tag
  // turns out to match; from here on every failure must undo it.
  std::size_t turned = 0;
  const bool decrypted = update(ctx, data.data(), data.data(), data.size(), &turned);
  int final_len = 0;
  const bool ok = decrypted &&
                  EVP_CipherFinal_ex(ctx, data.data() + data.size(), &final_len) == 1 &&
                  final_len == 0;
  if (!ok && turned > 0) {
    // Both ciphers are counter-mode streams: xoring the same keystream again restores
    // the ciphertext. The context is keyed for encryption with the same key and nonce
    // and run over the turned bytes without associated data, which does not change the
    // keystream. Should even that fail, the promise to the caller cannot be kept, and a
    // process that goes on with half-decrypted bytes is worse than one that stops.
    std::size_t restored = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce.data(), 1, nullptr) != 1 ||
        !update(ctx, data.data(), data.data(), turned, &restored) || restored != turned) {
      std::fputs("AEAD open could not restore the sealed bytes\n", stderr);
      std::abort();
    }
  }
  ERR_clear_error();
  return ok;
}

}  // namespace orb::crypto
