// The QUIC stage of the connection strategy: a peer that advertises QUIC and is vouched
// for at local addresses is dialed over QUIC and nothing else. The address remembered
// from the last completed dial goes first, alone (a repeated dial resumes its session
// with 0-RTT); when it does not answer, or there is none, every address is raced at
// once with the store-only configuration (it keeps the tickets the peer issues but
// offers none, so the next effort can resume). Every failure is journalled; the stage
// fails with QuicFailed and never falls back to TCP.
//
// The stage's dials run on the endpoints' executor; the caller's task must run there.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/mesh/quic/endpoint.h"
#include "orb/mesh/quic/zero_rtt_memory.h"

namespace orb::mesh {

inline constexpr std::size_t kQuicStageTargetCap = 8;

struct QuicStageLimits {
  std::chrono::milliseconds single_dial{8000};
  std::chrono::milliseconds race{8000};
};

// The target whose address `memory` holds for (identity key, pinned key).
std::optional<SocketAddress> zero_rtt_entry_matches(QuicZeroRttMemory& memory,
                                                    const std::optional<PeerKey>& pinned_key,
                                                    const PeerKey& identity_key,
                                                    const std::vector<SocketAddress>& targets);

class QuicDialStage final : public QuicStage {
 public:
  // `endpoints`: this device's QUIC endpoints (one per address family is enough); a
  // target is dialed from the first of its family.
  QuicDialStage(std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                identity::DeviceSigningKey key, std::shared_ptr<rt::Clock> clock,
                QuicStageLimits limits = {});

  boost::asio::awaitable<ConnectResult> connect(const ConnectPeerParams& params) override;

  // The stage's 0-RTT address memory; the sender that confirms the stage's resumed dials
  // holds it too.
  const std::shared_ptr<QuicZeroRttMemory>& zero_rtt_memory() const { return zero_rtt_; }

 private:
  std::vector<std::shared_ptr<QuicEndpoint>> endpoints_;
  identity::DeviceSigningKey key_;
  std::shared_ptr<rt::Clock> clock_;
  QuicStageLimits limits_;
  const std::shared_ptr<QuicZeroRttMemory> zero_rtt_ = std::make_shared<QuicZeroRttMemory>();
};

}  // namespace orb::mesh
