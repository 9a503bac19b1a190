#include "orb/gui/updater/minisign.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "orb/proto/base64.h"

namespace orb::gui::updater {

std::optional<std::vector<std::uint8_t>> minisign_base64_decode(std::string_view text) {
  auto bytes = proto::base64_standard_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// The file's lines, a trailing carriage return taken off each.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

tl::expected<MinisignPublicKey, std::string> minisign_public_key_decode(std::string_view text) {
  const auto fail = [](std::string_view reason) { return tl::unexpected("update key: " + std::string(reason)); };
  const auto file = minisign_base64_decode(text);
  if (!file) return fail("not base64");
  const std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail("not a minisign public-key file");
  const auto key = minisign_base64_decode(lines[1]);
  if (!key) return fail("the key line is not base64");
  if (key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd') {
    return fail("not an Ed25519 key");
  }
  MinisignPublicKey decoded;
  std::memcpy(decoded.key_id.data(), key->data() + 2, 8);
  std::memcpy(decoded.key.data(), key->data() + 10, crypto_sign_PUBLICKEYBYTES);
  return decoded;
}

tl::expected<MinisignSignature, std::string> minisign_signature_decode(std::string_view text) {
  const auto fail = [](std::string_view reason) {
    return tl::unexpected("update signature: " + std::string(reason));
  };
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("not a minisign signature file");
  }
  const auto signature = minisign_base64_decode(lines[1]);
  if (!signature || signature->size() != 2 + 8 + crypto_sign_BYTES || (*signature)[0] != 'E') {
    return fail("the signature line is not an Ed25519 signature");
  }
  MinisignSignature decoded;
  if ((*signature)[1] == 'D') {
    decoded.prehashed = true;
  } else if ((*signature)[1] == 'd') {
    decoded.prehashed = false;
  } else {
    return fail("the signature line is not an Ed25519 signature");
  }
  std::memcpy(decoded.key_id.data(), signature->data() + 2, 8);
  std::memcpy(decoded.signature.data(), signature->data() + 10, crypto_sign_BYTES);
  decoded.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = minisign_base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the global signature is not an Ed25519 signature");
  std::memcpy(decoded.global_signature.data(), global->data(), crypto_sign_BYTES);
  return decoded;
}

std::string minisign_key_id_text(const MinisignKeyId& key_id) {
  // Stored little-endian; shown as the number.
  std::string text;
  char digits[3];
  for (std::size_t i = key_id.size(); i-- > 0;) {
    std::snprintf(digits, sizeof digits, "%02X", key_id[i]);
    text += digits;
  }
  // As the signing tool prints it: a number, with no leading zeros.
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : text.substr(first);
}

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)) {
  if (sodium_init() < 0) return;
  crypto_generichash_init(&digest_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (signature_.prehashed) crypto_generichash_update(&digest_, piece.data(), piece.size());
}

tl::expected<void, std::string> MinisignVerifier::finish(std::span<const std::uint8_t> whole,
                                                         std::string_view expected_comment) {
  if (signature_.key_id != key_.key_id) {
    return tl::unexpected("update signature: signed by key " + minisign_key_id_text(signature_.key_id) +
                          ", expected " + minisign_key_id_text(key_.key_id));
  }
  const auto does_not_verify = [] { return tl::unexpected(std::string("update signature: does not verify")); };
  if (signature_.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&digest_, digest.data(), digest.size());
    if (crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0) {
      return does_not_verify();
    }
  } else if (crypto_sign_verify_detached(signature_.signature.data(), whole.data(), whole.size(),
                                         key_.key.data()) != 0) {
    return does_not_verify();
  }
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(),
                                  key_.key.data()) != 0) {
    return does_not_verify();
  }
  if (signature_.trusted_comment != expected_comment) {
    return tl::unexpected("update signature: trusted comment names " + signature_.trusted_comment);
  }
  return {};
}

}  // namespace orb::gui::updater
