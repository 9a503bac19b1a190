/*
 * Decides what a server does with an Initial from an unknown connection: take it, answer with a
 * Retry, refuse it or drop it. decide() weighs the handshakes in progress, counted by the caller,
 * against the limits and a token bucket. write_retry() and write_refusal() build the matching
 * answers from the packet's header. A Retry leaves no state behind: its token, made with the
 * guard's secret, brings back what decide() needs when the client returns. All timestamps must
 * come from quic_timestamp_now().
 */
#include "quic/handshake_guard.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/mesh/quic/endpoint.h"
#include "quic/connection_ids.h"

namespace orb::mesh {
namespace {

using boost::asio::ip::udp;

constexpr std::uint64_t kConnectionRefused = 0x2;

// ngtcp2 counts time in nanoseconds, so 10 ms becomes 10,000,000. The result is unsigned, so the
// value must not be negative.
ngtcp2_duration nanoseconds(std::chrono::milliseconds value) {
  return static_cast<ngtcp2_duration>(value.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace

// The steady clock does not jump when the system time is set, so token ages and refill intervals
// stay true.
ngtcp2_tstamp quic_timestamp_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The bucket starts full, so a burst is allowed at once. The secret is drawn anew for each guard,
// so a token made by another guard does not verify.
QuicHandshakeGuard::QuicHandshakeGuard(QuicHandshakeLimits limits)
    : limits_(limits), tokens_(static_cast<double>(limits.initial_burst)) {
  random_bytes(secret_.data(), secret_.size());
}

// A bucket that refills by elapsed time and is capped at the burst. At 10 per second, 50 ms adds
// 0.5; the fraction is kept, so an empty bucket refuses a call after 50 ms and admits the next one
// 50 ms later. A refilled_at_ of 0 marks the first call, which has no interval to credit.
bool QuicHandshakeGuard::take_rate(ngtcp2_tstamp now) {
  if (refilled_at_ != 0 && now > refilled_at_) {
    const double seconds = static_cast<double>(now - refilled_at_) / NGTCP2_SECONDS;
    tokens_ = std::min(static_cast<double>(limits_.initial_burst),
                       tokens_ + seconds * static_cast<double>(limits_.initials_per_second));
  }
  refilled_at_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// The order matters: a Retry token is verified first, an Initial without one may be sent for a
// Retry, and only then do the hard limits apply. With retry_above 100 and max_total 400, at 150
// handshakes a new client gets a Retry and one returning with its token goes on to the limits.
QuicHandshakeGuard::Decision QuicHandshakeGuard::decide(const ngtcp2_pkt_hd& header,
                                                        const udp::endpoint& from,
                                                        HandshakeCounts counts, ngtcp2_tstamp now) {
  Decision decision;
  // The length is checked before the first byte is read. A token of another type counts as none.
  const bool has_retry_token =
      header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  if (has_retry_token) {
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(
            &original, header.token.base, header.token.len, secret_.data(), secret_.size(),
            header.version, from.data(), static_cast<ngtcp2_socklen>(from.size()), &header.dcid,
            nanoseconds(limits_.token_lifetime), now) != 0) {
      log::emit(log::Level::Debug, kQuicLogTarget,
                "dropping a QUIC Initial whose address token does not verify",
                {{"addr", quic_address_text(from)}});
      return decision;
    }
    // The id from the client's first Initial, recovered from the token. Its presence also tells
    // the caller that the address is proven.
    decision.original_dcid = original;
  } else if (counts.total >= limits_.retry_above || !take_rate(now)) {
    // The count is tested before take_rate(), so no rate token is spent when the count alone calls
    // for a Retry. Returning clients spend none either.
    log::emit(log::Level::Debug, kQuicLogTarget, "answering a QUIC Initial with a Retry",
              {{"addr", quic_address_text(from)},
               {"in_handshake", counts.total},
               {"retry_above", limits_.retry_above},
               {"initials_per_second", limits_.initials_per_second}});
    decision.verdict = Verdict::Retry;
    return decision;
  }
  if (counts.total >= limits_.max_total) {
    log::emit(log::Level::Debug, kQuicLogTarget,
              "refusing a QUIC handshake: too many handshakes in progress",
              {{"addr", quic_address_text(from)}, {"limit", limits_.max_total}});
    decision.verdict = Verdict::Refuse;
    return decision;
  }
  // Applied only to a proven address, matching from_address, which counts only validated
  // connections.
  if (decision.original_dcid && counts.from_address >= limits_.max_per_address) {
    log::emit(log::Level::Debug, kQuicLogTarget,
              "refusing a QUIC handshake: too many handshakes in progress from this address",
              {{"addr", quic_address_text(from)}, {"limit", limits_.max_per_address}});
    decision.verdict = Verdict::Refuse;
    return decision;
  }
  decision.verdict = Verdict::Take;
  return decision;
}

// The new random id becomes the destination id of the client's next Initial. The token binds it to
// the client's address, the original id and the time, which is why decide() passes that Initial's
// dcid to the verification.
std::size_t QuicHandshakeGuard::write_retry(std::span<std::uint8_t> out,
                                            const ngtcp2_pkt_hd& header, const udp::endpoint& from,
                                            ngtcp2_tstamp now) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLength;
  random_bytes(retry_scid.data, retry_scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), secret_.data(), secret_.size(), header.version, from.data(),
      static_cast<ngtcp2_socklen>(from.size()), &retry_scid, &header.dcid, now);
  // Zero tells send_stateless() to send nothing.
  if (token_length < 0) return 0;
  const ngtcp2_ssize written =
      ngtcp2_crypto_write_retry(out.data(), out.size(), header.version, &header.scid, &retry_scid,
                                &header.dcid, token.data(), static_cast<std::size_t>(token_length));
  return written < 0 ? 0 : static_cast<std::size_t>(written);
}

// Closes the attempt without creating a connection. The client's ids trade places, its source id
// becoming the destination.
std::size_t QuicHandshakeGuard::write_refusal(std::span<std::uint8_t> out,
                                              const ngtcp2_pkt_hd& header) {
  const ngtcp2_ssize written =
      ngtcp2_crypto_write_connection_close(out.data(), out.size(), header.version, &header.scid,
                                           &header.dcid, kConnectionRefused, nullptr, 0);
  return written < 0 ? 0 : static_cast<std::size_t>(written);
}

}  // namespace orb::mesh
