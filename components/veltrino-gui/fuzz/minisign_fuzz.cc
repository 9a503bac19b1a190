// Minisign keys and signature files from outside: decoding never crashes, a failure has
// its prefix, and a decoded signature never verifies bytes under a key it was not made
// with (the verifier is fed whatever came in).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orb/gui/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orb::gui::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = minisign_public_key_decode(text);
  if (!key && !key.error().starts_with("update key: ")) std::abort();
  const auto signature = minisign_signature_decode(text);
  if (!signature) {
    if (!signature.error().starts_with("update signature: ")) std::abort();
    return 0;
  }
  // A key of zeros with the signature's own key id: nothing verifies under it.
  MinisignPublicKey zero;
  zero.key_id = signature->key_id;
  MinisignVerifier verifier(zero, *signature);
  const std::span<const std::uint8_t> bytes(data, size);
  verifier.update(bytes);
  if (verifier.finish(bytes, signature->trusted_comment)) std::abort();
  return 0;
}
