/*
 * Runs the answering side of the handshake and yields the chunk cipher and the peer's proven
 * identity key. The order is fixed: read the initiator's KeyExchange, choose a cipher, sign the
 * transcript, reply, read Auth, verify it, derive the keys. The peer's identity is only a claim
 * until Auth verifies, so no session key is derived before that. A failure at any step ends the
 * handshake with a ShareError, and no step is retried.
 */
#include "orb/share/stream/receiver_handshake.h"

#include <algorithm>
#include <span>
#include <vector>

#include "orb/crypto/cipher_suite.h"
#include "orb/crypto/handshake.h"
#include "orb/log/log.h"
#include "orb/share/core/display_names.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/stream/stream_frame.h"
#include "orb/share/wire/payload_records.h"

namespace orb::share {

boost::asio::awaitable<tl::expected<SessionCrypto, ShareError>> receiver_handshake(
    PeerStream& stream, const identity::DeviceSigningKey& identity, rt::Clock& clock) {
  auto first =
      frame_expect(co_await frame_read_timed(stream, clock, kHandshakeMessageWait, "key exchange"),
                   MessageType::KeyExchange);
  if (!first) co_return tl::unexpected(std::move(first.error()));
  auto theirs = transfer_payload_decode_key_exchange(first->payload);
  if (!theirs) {
    co_return tl::unexpected(
        share_error_from_payload_decode("invalid key exchange payload", theirs.error()));
  }
  auto cipher = crypto::cipher_suite_choose(theirs->ciphers);
  if (!cipher) co_return tl::unexpected(ShareError::crypto(cipher.error().display()));
  // A view into `theirs`, which stays in the coroutine frame across the suspensions below.
  const std::span<const std::uint8_t, 32> peer_identity(theirs->identity_public_key);
  // Ends a connection to ourselves before an ephemeral key is made or anything is signed.
  if (std::equal(peer_identity.begin(), peer_identity.end(), identity.public_key().begin())) {
    co_return tl::unexpected(
        ShareError::protocol("peer claimed our own identity key (self-handshake rejected)"));
  }
  // Wiped when it goes, on every way out.
  const crypto::EphemeralKeyPair ephemeral = crypto::handshake_ephemeral_generate();
  const std::uint8_t chosen = crypto::cipher_suite_id(*cipher);
  // The initiator's key comes before the responder's in each pair, so theirs goes first here while
  // `sender_handshake` puts its own first. Both sides must pass the same values in the same order,
  // or the signatures will not verify.
  const crypto::TranscriptHash transcript = crypto::handshake_transcript_hash(
      theirs->ephemeral_public_key, ephemeral.public_key, peer_identity, identity.public_key(),
      theirs->ciphers, chosen);
  // The role must match the Responder role with which `sender_handshake` verifies this signature.
  const crypto::Ed25519Signature signature =
      crypto::handshake_sign(identity.keypair(), crypto::HandshakeRole::Responder, transcript);

  KeyExchangePayload reply;
  reply.ephemeral_public_key = ephemeral.public_key;
  std::copy(identity.public_key().begin(), identity.public_key().end(),
            reply.identity_public_key.begin());
  reply.signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  reply.cipher = chosen;
  const auto encoded = key_exchange_payload_encode_vec(reply);
  // The reply carries the transfer id from the initiator's frame, as this side was given none.
  if (auto sent = co_await frame_write_message(stream, MessageType::KeyExchange,
                                               first->header.transfer_id, encoded);
      !sent) {
    co_return tl::unexpected(std::move(sent.error()));
  }

  // The time limit starts anew for this read, so a slow first message does not shorten the wait
  // for Auth.
  auto auth = frame_expect(co_await frame_read_timed(stream, clock, kHandshakeMessageWait, "auth"),
                           MessageType::Auth);
  if (!auth) co_return tl::unexpected(std::move(auth.error()));
  auto auth_bytes = auth_payload_decode(auth->payload);
  if (!auth_bytes) {
    co_return tl::unexpected(
        share_error_from_payload_decode("invalid auth payload", auth_bytes.error()));
  }
  auto their_signature = auth_signature_from_payload(*auth_bytes);
  if (!their_signature) co_return tl::unexpected(std::move(their_signature.error()));
  // Ties the identity claimed in the first message to this exchange: the peer must have signed the
  // same transcript, in the Initiator role, with the matching private key.
  if (auto verified = crypto::handshake_verify_peer(peer_identity, crypto::HandshakeRole::Initiator,
                                                    transcript, *their_signature);
      !verified) {
    co_return tl::unexpected(ShareError::crypto(verified.error().display()));
  }
  auto keys = crypto::session_keys_derive(ephemeral.secret_key, theirs->ephemeral_public_key,
                                          crypto::HandshakeRole::Responder, transcript);
  if (!keys) co_return tl::unexpected(ShareError::crypto(keys.error().display()));

  SessionCrypto result;
  // Only `recv_key` is needed, because this side opens chunks that the initiator sealed.
  result.cipher = ChunkCipher{*cipher, keys->recv_key};
  std::copy(peer_identity.begin(), peer_identity.end(), result.peer_identity_key.begin());
  log::debug(kReceiverLogTarget, "authenticated session established (responder)",
             {{"peer_identity", hex_encode_key32(peer_identity)},
              {"cipher", crypto::cipher_suite_name(*cipher)}});
  co_return result;
}

}  // namespace orb::share
