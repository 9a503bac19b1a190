// The one candidate-exchange service of this device: what the dialing side, the
// answering side, the warm-endpoint work and the accept and retire tasks share. It keeps
// the STUN/TURN configuration gathering uses, the warm (pre-gathered) endpoint set, the
// relayed endpoints that outlive single gathers, the endpoint sets taken out of use and
// not closed yet, and the per-device budgets of answers and punch-backs.
//
// Every operation here is short: it takes one lock, reads or changes a few fields and
// lets go, never two locks at once and never across a wait. Gathering is the exception
// that waits, and it waits without a lock: at most one gather runs at a time, and every
// other caller waits for it and then looks at the warm set again.
//
// Endpoints are bound on the executor the gather runs on; the service's owner runs every
// gather on the transfer endpoint's strand, so that the sender and receiver that already
// run there carry connections of these endpoints unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/identity/device_identity.h"
#include "orb/mesh/candidates/candidate_messages.h"
#include "orb/mesh/candidates/endpoint_set.h"
#include "orb/mesh/candidates/relayed_endpoint.h"
#include "orb/mesh/connection/peer_budget.h"
#include "orb/mesh/quic/connection.h"
#include "orb/mesh/quic/error.h"
#include "orb/mesh/signaling/turn_credentials.h"
#include "orb/proto/uuid.h"
#include "orb/rt/clock.h"
#include "orb/rt/queue.h"
#include "orb/rt/task_handle.h"
#include "orb/rt/watch.h"

namespace orb::mesh {

struct QuicExchangeTimings {
  // How recent a warm set must be to answer an offer or to be reused by a gather.
  rt::Clock::duration reuse_window = std::chrono::seconds(20);
  // How long a set taken out of use stays open before it is closed once idle.
  rt::Clock::duration retire_grace = std::chrono::seconds(30);
  // The warm-endpoint task's interval; a warm set is rebuilt two ticks before it ages out.
  rt::Clock::duration warm_tick = std::chrono::seconds(15);
  rt::Clock::duration warm_max_age = std::chrono::seconds(300);
};

inline constexpr std::size_t kAnswerBudgetLimit = 24;
inline constexpr std::size_t kPunchBackBudgetLimit = 6;
inline constexpr std::chrono::seconds kExchangeBudgetWindow{60};
inline constexpr std::size_t kAcceptedPeerQueueCapacity = 32;
inline constexpr std::size_t kRetiredSetsKept = 4;

// The servers gathering uses: the TURN server with its credentials, and the STUN server.
struct StunTurnConfig {
  TurnCredentials relay;
  std::optional<std::string> stun;
};

StunTurnConfig stun_turn_config_from(const TurnCredentials& credentials);

// The device an offer came from.
struct OfferingPeer {
  proto::Uuid device_id{};
  // The signaling server attributed the offer to a device that proved its key.
  bool possession_proven = false;
};

// An authenticated incoming QUIC connection on one of the gathered endpoints.
struct AcceptedPeer {
  std::shared_ptr<QuicConnection> connection;
  QuicKey key{};
};

struct WarmSet {
  rt::Clock::time_point gathered_at{};
  // Equal to gathered_at when stored; moved on by each NAT refresh of the same endpoints.
  rt::Clock::time_point refreshed_at{};
  // The host endpoints alone.
  EndpointSet host_endpoints;
  // What exchanges are given: the host endpoints, then relayed IPv4, then relayed IPv6.
  EndpointSet endpoint_set;
  // A relayed endpoint of that family was left out although a TURN server is known.
  bool relay_pending_v4 = false;
  bool relay_pending_v6 = false;
};

// What the warm-endpoint task does at a tick.
struct WarmTickDecision {
  enum class Kind : std::uint8_t { Regather, Refresh, Rebuild };
  Kind kind = Kind::Regather;
  EndpointSet host_endpoints;  // Refresh: the endpoints whose mappings are refreshed
};

// Whether this device may punch back to an offering device (a durable pairing, or a
// device on this account); the share module installs it.
using PunchBackGate = std::function<boost::asio::awaitable<bool>(proto::Uuid)>;

inline constexpr std::size_t kPunchBacksInFlight = 2;

// (has IPv4, has IPv6) over the candidates' addresses.
std::pair<bool, bool> offer_candidate_families(const std::vector<Candidate>& candidates);

struct QuicExchangeConfig {
  // Where gathers run and the accept and retire tasks are started: the strand of the
  // endpoints.
  boost::asio::any_io_executor executor;
  identity::DeviceSigningKey key;
  std::shared_ptr<rt::Clock> clock;
  QuicExchangeTimings timings;
  // This device's ranked local addresses; none: local_addresses_for_quic as the
  // environment's switches say.
  std::function<std::vector<boost::asio::ip::address>()> local_addresses;
  // How a relayed endpoint's allocation is taken on the configured server; none: on the
  // TURN server of the configuration, over UDP or TLS as its credentials say.
  std::function<RelayAllocate(const StunTurnConfig&)> relay_allocate;
  // PEM certificates trusted besides the system's roots when the TURN server is reached
  // over TLS (a test CA).
  std::vector<std::string> extra_roots_pem = {};
};

class QuicExchange : public std::enable_shared_from_this<QuicExchange> {
 public:
  // `accepted_tx`: where accepted connections go (32 at most waiting); a closed queue
  // stops the accept task that meets it.
  static std::shared_ptr<QuicExchange> create(QuicExchangeConfig config, rt::BoundedSender<AcceptedPeer> accepted_tx);

  QuicExchange(const QuicExchange&) = delete;
  QuicExchange& operator=(const QuicExchange&) = delete;

  const QuicExchangeTimings& timings() const { return config_.timings; }
  const identity::DeviceSigningKey& key() const { return config_.key; }
  const std::shared_ptr<rt::Clock>& clock() const { return config_.clock; }
  const boost::asio::any_io_executor& executor() const { return config_.executor; }

  // None keeps what is stored. A configuration replaces the stored one; it is logged as
  // changed only when its STUN or TURN server differs (credentials are not compared).
  void set_ice_config(std::optional<StunTurnConfig> config);
  std::optional<StunTurnConfig> stun_turn() const;

  void set_punch_back_gate(PunchBackGate gate);
  std::shared_ptr<const PunchBackGate> punch_back_gate() const;
  // One of the 2 punch-back permits, held for as long as the value lives; null when
  // both are taken.
  std::shared_ptr<void> punch_back_permit_try();

  // One step of the device's budget, counting an admission.
  bool answer_budget_admit(const proto::Uuid& device_id);
  bool punch_back_budget_admit(const proto::Uuid& device_id);

  // The warm set's endpoints for an offer of these families, or null.
  // A relay pending for a family the offer holds: only within reuse_window of the gather.
  EndpointSet warm_set_for_pending_relay(bool has_ipv4, bool has_ipv6) const;
  // No relay pending for the offer's families: refreshed within reuse_window and
  // younger than warm_max_age.
  EndpointSet warm_set_ready(bool has_ipv4, bool has_ipv6) const;

  WarmTickDecision warm_tick_check() const;
  // The warm set's mappings were refreshed now, when `host_endpoints` is still its list.
  void warm_set_refreshed(const EndpointSet& host_endpoints);

  // A set for an exchange (or the warm-endpoint task with `pregather`): the warm one
  // when it fits, else one gathered now, shared with every caller that asks meanwhile.
  boost::asio::awaitable<tl::expected<EndpointSet, QuicError>> gather_endpoint_set(bool want_relayed_v4,
                                                                                  bool want_relayed_v6,
                                                                                  bool pregather);

  // Starts the warm-endpoint task unless it runs (or no STUN/TURN configuration is
  // known yet): a pre-gather now, then every warm_tick a NAT refresh, a rebuild before
  // the set ages out, or a re-gather, until the endpoints are cooled.
  void pregather_request();

  // Drops the warm set (its endpoints are closed once idle after the grace) and keeps a
  // gather running now from storing its set as warm.
  void cool_endpoints();

  // Ends every task this service started (the warm-endpoint task and the accept and
  // retire tasks) and closes the endpoints it still holds; its owner calls it when the
  // service stops. Afterwards a gather still works, but starts no task: a set retired
  // then is closed at once.
  void shutdown();

  // Read by the warm-endpoint task and by tests.
  std::optional<WarmSet> warm() const;
  std::uint64_t warm_generation() const;
  std::size_t retired_tracked() const;
  bool gather_in_flight() const;

 private:
  QuicExchange(QuicExchangeConfig config, rt::BoundedSender<AcceptedPeer> accepted_tx);

  struct RetiredEntry {
    std::weak_ptr<const std::vector<std::shared_ptr<const BoundEndpoint>>> set;
    rt::Clock::time_point retired_at;
  };

  // The in-flight role of a gather: whoever holds it gathers; dropping it, however the
  // gather ends, clears the role and wakes every waiter.
  class GatherRole {
   public:
    explicit GatherRole(std::shared_ptr<QuicExchange> exchange) : exchange_(std::move(exchange)) {}
    GatherRole(GatherRole&& other) noexcept : exchange_(std::move(other.exchange_)) {}
    GatherRole(const GatherRole&) = delete;
    GatherRole& operator=(const GatherRole&) = delete;
    GatherRole& operator=(GatherRole&&) = delete;
    ~GatherRole();

   private:
    std::shared_ptr<QuicExchange> exchange_;
  };

  bool pending_for(const WarmSet& warm, bool want_ipv4, bool want_ipv6) const;
  bool warm_set_fresh(const WarmSet& warm, rt::Clock::time_point now) const;
  void retired_sets_trim(rt::Clock::time_point now);
  void retire(EndpointSet host_endpoints);
  std::optional<RelayGatherConfig> relay_gather_config(const std::optional<StunTurnConfig>& config);
  void accept_on(EndpointSet set);
  // Starts `task` among the ones shutdown ends; false once shut down (the task never runs).
  bool spawn_tracked(boost::asio::awaitable<void> task);

  boost::asio::awaitable<tl::expected<EndpointSet, QuicError>> gather_fresh_set(bool want_relayed_v4,
                                                                               bool want_relayed_v6, bool pregather,
                                                                               std::uint64_t generation);
  boost::asio::awaitable<void> warm_task();
  boost::asio::awaitable<EndpointSet> gather_patch_set(bool want_relayed_v4, bool want_relayed_v6,
                                                       EndpointSet kept_hosts);

  QuicExchangeConfig config_;
  rt::BoundedSender<AcceptedPeer> accepted_tx_;

  mutable std::mutex stun_turn_mutex_;
  std::optional<StunTurnConfig> stun_turn_;

  mutable std::mutex state_mutex_;
  std::vector<RetiredEntry> retired_sets_;
  std::optional<WarmSet> warm_;
  RelayedSlots relayed_;
  // Present while a gather holds the role; dropped (closing every waiter's receiver) when
  // the role ends.
  std::optional<rt::WatchSender<bool>> gather_in_flight_;
  std::uint64_t warm_generation_ = 0;

  mutable std::mutex gate_mutex_;
  std::shared_ptr<const PunchBackGate> gate_;
  std::shared_ptr<std::atomic<std::size_t>> punch_backs_running_ = std::make_shared<std::atomic<std::size_t>>(0);

  std::mutex tasks_mutex_;
  std::optional<rt::TaskHandle<void>> warm_task_;
  std::vector<rt::TaskHandle<void>> tasks_;
  bool shut_down_ = false;

  std::mutex answer_budget_mutex_;
  PeerBudget answer_budget_;
  std::mutex punch_back_budget_mutex_;
  PeerBudget punch_back_budget_;
};

// Accepts on every endpoint of `set` until they have all stopped or nothing drains
// `accepted_tx`; every outcome is a debug line.
boost::asio::awaitable<void> quic_host_endpoints_accept(EndpointSet set, rt::BoundedSender<AcceptedPeer> accepted_tx);

// After `grace`, once every endpoint of `set` carries no connection, closes them all
// (code 0, "endpoint retired").
boost::asio::awaitable<void> quic_endpoint_set_retire(rt::Clock::duration grace, EndpointSet set,
                                                      std::shared_ptr<rt::Clock> clock);

}  // namespace orb::mesh
