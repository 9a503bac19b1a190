/*
 * Runs signature files made by ReleaseSigner through the whole check: decode the key, decode the
 * signature, feed the archive, then finish against the comment that is expected. Most cases damage
 * one input and compare the exact error text, which also pins down the order of the checks. The
 * last two tests cover a valid signature over the wrong comment and the printed form of a key id.
 */
#include "orb/gui/updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "release_signer.h"

namespace orb::gui::updater {
namespace {

constexpr const char* kComment = "veltrino 0.1.6 linux-x86_64";

// A view and not a copy: `text` has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Flips one bit of the base64 line `line` (0-based) of a signature file, in its decoded
// bytes at `offset`, and writes it back.
std::string flip_in_line(const std::string& file, std::size_t line, std::size_t offset) {
  std::vector<std::string> lines;
  std::stringstream stream(file);
  for (std::string each; std::getline(stream, each);) lines.push_back(each);
  auto bytes = *proto::base64_standard_decode(lines.at(line));
  // `at` throws for a line or offset that is not there, so a wrong position fails the test instead
  // of leaving the file undamaged.
  bytes.at(offset) ^= 0x01;
  lines[line] = proto::base64_standard(bytes);
  std::string joined;
  for (const auto& each : lines) joined += each + "\n";
  return joined;
}

// Errors are passed on unchanged from whichever step fails first, so a test sees the updater's own
// text.
tl::expected<void, std::string> verify(const std::string& pubkey, const std::string& signature_file,
                                       std::string_view archive, std::string_view expected_comment = kComment) {
  auto key = minisign_public_key_decode(pubkey);
  if (!key) return tl::unexpected(key.error());
  auto signature = minisign_signature_decode(signature_file);
  if (!signature) return tl::unexpected(signature.error());
  MinisignVerifier verifier(*key, *signature);
  // Fed in pieces, as a download arrives.
  for (std::size_t at = 0; at < archive.size(); at += 1000) verifier.update(bytes_of(archive.substr(at, 1000)));
  // The whole archive is passed again here because a legacy signature covers the archive's bytes
  // themselves, while the prehashed form signs a hash that can be built up piece by piece.
  return verifier.finish(bytes_of(archive), expected_comment);
}

// Both forms the Debian tool makes verify; each damage gives its own text.
TEST(Minisign, SignaturesOfTheDebianToolVerifyAndEachDamageHasItsText) {
  const ReleaseSigner signer;
  const ReleaseSigner other;
  const std::string archive(5000, 'a');
  std::string tampered = archive;
  // Byte 1234 lies in the second piece of 1000 that `verify` feeds, so the damage is not in the
  // first update.
  tampered[1234] = 'b';

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = signer.sign(archive, kComment, legacy);
    std::string other_comment = signature;
    // Only the version text changes, and the signatures stay as they were. The comment then
    // differs from the expected one too, but the case wants "does not verify": the global
    // signature is checked before the comment is compared.
    other_comment.replace(other_comment.find("0.1.6"), 5, "0.1.7");

    struct Case {
      const char* name;
      std::string pubkey;
      std::string signature;
      std::string archive;
      std::string expected;  // "" verifies
    };
    // A sound signature by the wrong key: the error has to name both key ids instead of saying
    // that it does not verify.
    const std::string signed_by_other = other.sign(archive, kComment, legacy);
    const std::vector<Case> cases = {
        {"as signed", signer.pubkey(), signature, archive, ""},
        {"a flipped byte in the archive", signer.pubkey(), signature, tampered, "update signature: does not verify"},
        {"a flipped byte in the signature", signer.pubkey(), flip_in_line(signature, 1, 20), archive,
         "update signature: does not verify"},
        {"a flipped byte in the global signature", signer.pubkey(), flip_in_line(signature, 3, 5), archive,
         "update signature: does not verify"},
        {"another trusted comment under the old global signature", signer.pubkey(), other_comment, archive,
         "update signature: does not verify"},
        {"another key", signer.pubkey(), signed_by_other, archive,
         "update signature: signed by key " +
             minisign_key_id_text(minisign_signature_decode(signed_by_other)->key_id) + ", expected " +
             minisign_key_id_text(minisign_public_key_decode(signer.pubkey())->key_id)},
        {"a key that is no base64", "not base64!", signature, archive, "update key: not base64"},
        {"a key file without its key line", proto::base64_standard(bytes_of("untrusted comment: x\n")), signature,
         archive, "update key: not a minisign public-key file"},
        {"a signature file cut short", signer.pubkey(), signature.substr(0, signature.find("trusted comment")),
         archive, "update signature: not a minisign signature file"},
    };
    for (const auto& each : cases) {
      SCOPED_TRACE(each.name);
      const auto outcome = verify(each.pubkey, each.signature, each.archive);
      if (each.expected.empty()) {
        EXPECT_TRUE(outcome) << outcome.error();
      } else {
        // Stops the case here, as error() may not be read from an outcome that holds a success.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), each.expected);
      }
    }
  }
}

// A validly signed archive whose signed comment names another version than the manifest
// (an old release replayed under a new number) is refused.
TEST(Minisign, ASignedCommentNamingAnotherVersionIsRefused) {
  const ReleaseSigner signer;
  const std::string archive(3000, 'z');
  // Key, signature and archive all match, so the comment is the only thing left to refuse. The
  // text quotes the signed comment, not the expected one.
  const auto outcome = verify(signer.pubkey(), signer.sign(archive, "veltrino 0.1.4 linux-x86_64"), archive,
                              "veltrino 0.1.7 linux-x86_64");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "update signature: trusted comment names veltrino 0.1.4 linux-x86_64");
}

TEST(Minisign, KeyIdsReadAsTheToolShowsThem) {
  const ReleaseSigner signer;
  const auto key = minisign_public_key_decode(signer.pubkey());
  ASSERT_TRUE(key);
  // The public key string is a whole key file in base64, so decoding it gives the comment line in
  // which the id is printed.
  const auto file = *proto::base64_standard_decode(signer.pubkey());
  const std::string text(file.begin(), file.end());
  // "untrusted comment: minisign public key 8D6B1EB00DF87DE7"; an id whose first digit
  // would be 0 is printed one digit shorter.
  const auto start = text.find("key ") + 4;
  // Takes what stands between "key " and the end of that line, so the expected id comes from the
  // file's text and not from the decoder under test.
  EXPECT_EQ(text.substr(start, text.find('\n', start) - start), minisign_key_id_text(key->key_id));
}

}  // namespace
}  // namespace orb::gui::updater
