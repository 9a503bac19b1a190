/*
 * Runs the initiating side of the handshake and returns the peer's identity key, the cipher and
 * both session keys. It sends a KeyExchange with its cipher offer, waits for the reply under a
 * cancel token and a time limit, and then checks the reply step by step. Auth, which carries this
 * side's signature, goes out only after the responder's signature has verified and its key has
 * matched the expected one, if the caller gave one. The session keys are derived last, from the
 * transcript both sides signed.
 */
#include "orb/share/stream/sender_handshake.h"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "orb/crypto/handshake.h"
#include "orb/log/log.h"
#include "orb/share/core/display_names.h"
#include "orb/share/wire/payload_records.h"
#include "orb/share/core/log_targets.h"

namespace orb::share {
namespace {

// The fixed extents make both keys 32 bytes long, so `b` needs no length check.
bool same_key(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

HandshakeResult::~HandshakeResult() {
  // A plain memset on an object about to die may be optimised away; `explicit_bzero` is not.
  explicit_bzero(send_key.data(), send_key.size());
  explicit_bzero(receive_key.data(), receive_key.size());
}

boost::asio::awaitable<tl::expected<HandshakeResult, ShareError>> sender_handshake(
    FrameBuffer& stream, const proto::Uuid& transfer_id, const identity::DeviceSigningKey& identity,
    std::optional<std::array<std::uint8_t, 32>> expected_peer_key, const rt::CancelToken& cancel,
    rt::Clock& clock) {
  // Wiped when it goes, on every way out.
  const crypto::EphemeralKeyPair ephemeral = crypto::handshake_ephemeral_generate();
  // Kept for the whole handshake: the same list is sent, checked against the responder's choice
  // and put into the transcript. A different list in any of these places would make the two sides
  // disagree.
  const std::vector<std::uint8_t> offer = crypto::cipher_suite_offer();

  KeyExchangePayload ours;
  ours.ephemeral_public_key = ephemeral.public_key;
  std::copy(identity.public_key().begin(), identity.public_key().end(),
            ours.identity_public_key.begin());
  ours.ciphers = offer;
  const std::vector<std::uint8_t> ours_encoded = key_exchange_payload_encode_vec(ours);
  if (auto written = co_await frame_write_message(stream.stream(), MessageType::KeyExchange,
                                                  transfer_id, ours_encoded);
      !written) {
    co_return tl::unexpected(written.error());
  }

  std::vector<std::uint8_t> payload;
  ReceiverRead read =
      co_await receiver_cancel_select(stream, payload, cancel, clock, kKeyExchangeWait);
  // Only Frame goes on to use the header and payload; `read.error` is dereferenced only for
  // Failed.
  switch (read.outcome) {
    case ReceiverRead::Outcome::Cancelled:
      co_return tl::unexpected(ShareError::cancelled());
    case ReceiverRead::Outcome::Elapsed:
      co_return tl::unexpected(ShareError::connection_lost("timed out reading key exchange"));
    case ReceiverRead::Outcome::Failed:
      co_return tl::unexpected(std::move(*read.error));
    case ReceiverRead::Outcome::Frame:
      break;
  }
  if (read.header.message_type != MessageType::KeyExchange) {
    co_return tl::unexpected(ShareError::protocol(
        fmt::format("expected KeyExchange, got {}", message_type_name(read.header.message_type))));
  }
  auto theirs = transfer_payload_decode_key_exchange(payload);
  if (!theirs) {
    co_return tl::unexpected(
        share_error_from_payload_decode("invalid key exchange payload", theirs.error()));
  }
  const std::span<const std::uint8_t, 32> peer_identity(theirs->identity_public_key);
  if (same_key(peer_identity, identity.public_key())) {
    co_return tl::unexpected(
        ShareError::protocol("responder claimed our own identity key (self-handshake rejected)"));
  }
  // The payload type serves both directions: the initiator fills `ciphers`, the responder fills
  // `cipher`, so the choice is optional and its absence must be caught before it is dereferenced.
  if (!theirs->cipher) {
    co_return tl::unexpected(
        ShareError::protocol("responder key exchange selected no cipher suite"));
  }
  auto cipher = crypto::cipher_suite_check_choice(offer, *theirs->cipher);
  if (!cipher) co_return tl::unexpected(ShareError::crypto(cipher.error().display()));

  // Own keys go first here because this side is the initiator; `receiver_handshake` passes the
  // same values with the peer's first.
  const crypto::TranscriptHash transcript = crypto::handshake_transcript_hash(
      ephemeral.public_key, theirs->ephemeral_public_key, identity.public_key(), peer_identity,
      offer, *theirs->cipher);
  // The size test must come before the span below, whose fixed extent requires exactly 64 bytes. A
  // signature of 63 bytes is refused here as a protocol error and never reaches verification.
  if (!theirs->signature || theirs->signature->size() != 64) {
    co_return tl::unexpected(
        ShareError::protocol("responder key exchange missing/invalid signature"));
  }
  // Until this passes, `peer_identity` is only what the responder claimed.
  auto verified = crypto::handshake_verify_peer(
      peer_identity, crypto::HandshakeRole::Responder, transcript,
      std::span<const std::uint8_t, 64>(theirs->signature->data(), 64));
  if (!verified) co_return tl::unexpected(ShareError::crypto(verified.error().display()));

  const std::string peer_id = hex_encode_key32(peer_identity);
  // Compared after verification, so a match means the peer holds the chosen device's private key
  // and has not merely repeated its public one. Without an expected key, the verified identity is
  // accepted and left for the caller to read from the result.
  if (expected_peer_key && !same_key(*expected_peer_key, peer_identity)) {
    log::warn(kSenderLogTarget, "responder identity does not match chosen device — aborting (fail closed)",
              {{"expected", hex_encode_key32(*expected_peer_key)}, {"actual", peer_id}});
    co_return tl::unexpected(ShareError::recipient_mismatch());
  }
  if (expected_peer_key) {
    log::info(kSenderLogTarget, "responder identity pinned to chosen device", {{"peer_identity", peer_id}});
  } else {
    log::debug(kSenderLogTarget, "no expected peer key — recipient pinning skipped",
               {{"peer_identity", peer_id}});
  }

  // Signing waits until here so that a peer with the wrong key never receives our Auth.
  const crypto::Ed25519Signature signature =
      crypto::handshake_sign(identity.keypair(), crypto::HandshakeRole::Initiator, transcript);
  const std::vector<std::uint8_t> auth = auth_payload_encode(signature);
  if (auto written =
          co_await frame_write_message(stream.stream(), MessageType::Auth, transfer_id, auth);
      !written) {
    co_return tl::unexpected(written.error());
  }

  // Uses our ephemeral secret and their ephemeral public key; the receiver makes the mirrored call
  // with the Responder role and an equal transcript.
  auto keys = crypto::session_keys_derive(ephemeral.secret_key, theirs->ephemeral_public_key,
                                          crypto::HandshakeRole::Initiator, transcript);
  if (!keys) co_return tl::unexpected(ShareError::crypto(keys.error().display()));

  log::debug(kSenderLogTarget, "authenticated session established (initiator)",
             {{"peer_identity", peer_id}, {"cipher", crypto::cipher_suite_name(*cipher)}});
  HandshakeResult result;
  std::copy(peer_identity.begin(), peer_identity.end(), result.peer_identity_key.begin());
  result.cipher = *cipher;
  // Both directions are returned, and the result's destructor wipes them.
  result.send_key = keys->send_key;
  result.receive_key = keys->recv_key;
  co_return result;
}

}  // namespace orb::share
