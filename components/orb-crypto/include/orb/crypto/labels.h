// Every fixed text that our key derivations, hashes and signatures are domain-separated
// by. They are the contract between devices and with the diagnostic service: two devices
// whose labels differ in one byte derive different keys, so a pairing shows mismatching
// words and a transfer fails its handshake. Never edit one in place; a new value means a
// new protocol version on every platform at once.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orb::crypto::labels {

// HKDF info of the three pairing words.
inline constexpr std::string_view kSas = "veltrino pairing sas v1";
// SHA-256 prefix of side A's commitment to its first PIN-exchange message.
inline constexpr std::string_view kPakeCommit = "veltrino pake commit v1";
// HKDF infos of the two PIN-exchange confirmation tags: side A's and side B's.
inline constexpr std::string_view kPakeConfirmInitiator = "veltrino pake confirm initiator v1";
inline constexpr std::string_view kPakeConfirmResponder = "veltrino pake confirm responder v1";
// SHA-512 prefix from which the PIN becomes the SPAKE2 password scalar.
inline constexpr std::string_view kPakePassword = "veltrino pake password v1";
// HKDF info of the sealed-box key.
inline constexpr std::string_view kSealedBox = "veltrino sealed box v1";
// First bytes of the transfer handshake transcript.
inline constexpr std::string_view kHandshakeTranscript = "veltrino handshake v1";
// First bytes of the message each side signs in the handshake.
inline constexpr std::string_view kHandshakeSignature = "veltrino handshake sig";
// HKDF infos of the two session keys: what the initiator sends, what the responder sends.
inline constexpr std::string_view kSessionSend = "veltrino send";
inline constexpr std::string_view kSessionRecv = "veltrino recv";
// Prefix of the challenge a device signs to prove its key to the signaling server.
inline constexpr std::string_view kSignalingPossession = "veltrino-signaling-key-v1:";
// Prefix of the challenge a device signs to show itself to the signaling server from
// one address family; the server checks it with the same text.
inline constexpr std::string_view kNetObserve = "veltrino-net-observe-v1:";

inline constexpr std::array kAll = {
    kSas,       kPakeCommit,          kPakeConfirmInitiator, kPakeConfirmResponder, kPakePassword,
    kSealedBox, kHandshakeTranscript, kHandshakeSignature,   kSessionSend,          kSessionRecv,
    kSignalingPossession, kNetObserve,
};

// The lengths are part of the layouts (the transcript and the signed message have fixed
// offsets), so they are checked where the values are.
static_assert(kSas.size() == 23);
static_assert(kPakeCommit.size() == 23);
static_assert(kPakeConfirmInitiator.size() == 34);
static_assert(kPakeConfirmResponder.size() == 34);
static_assert(kSealedBox.size() == 22);
static_assert(kHandshakeTranscript.size() == 21);
static_assert(kHandshakeSignature.size() == 22);
static_assert(kSessionSend.size() == 13);
static_assert(kSessionRecv.size() == 13);
static_assert(kSignalingPossession.size() == 26);
static_assert(kNetObserve.size() == 24);

constexpr bool all_distinct_ascii() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    for (char c : kAll[i]) {
      if (c < 0x20 || c > 0x7e) return false;
    }
    for (std::size_t j = i + 1; j < kAll.size(); ++j) {
      if (kAll[i] == kAll[j]) return false;
    }
  }
  return true;
}
static_assert(all_distinct_ascii(), "every label is printable ASCII and differs from the others");

}  // namespace orb::crypto::labels
