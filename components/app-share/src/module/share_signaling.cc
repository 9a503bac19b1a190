/*
 * Keeps the share module's background tasks attached to whichever signaling client the runtime's
 * slot holds. A supervised loop checks the slot on a timer; when the client differs, it aborts the
 * old client's tasks and starts new ones, one answering WebRTC offers and one running the QUIC
 * candidate exchange. AttachedClient owns both handles, so they end with the loop too. The loop
 * holds the runtime strongly and relies on the shutdown signal to end, while the spawned tasks
 * keep only weak references to it.
 */
#include "orb/share/module/share_signaling.h"

#include <chrono>
#include <utility>

#include "orb/log/log.h"
#include "orb/mesh/connection/exchange_signaling.h"
#include "orb/rt/concurrent_wait.h"
#include "orb/runtime/app_foreground.h"
#include "orb/runtime/signaling_connection.h"
#include "orb/runtime/supervised_loop.h"
#include "orb/runtime/supervised_task.h"
#include "orb/share/core/log_targets.h"
#include "orb/share/store/history_writers.h"

namespace orb::share {
namespace {

// A replaced client is noticed at the next check, so its tasks may start about two seconds late.
constexpr auto kSlotCheckPeriod = std::chrono::seconds(2);

// The client the loop follows and the task started for it; letting go of either (a
// new client, the loop's own end or abort) aborts the task.
class AttachedClient {
 public:
  AttachedClient() = default;
  // A copy would share the task handles, and destroying either object would abort the tasks of the
  // other.
  AttachedClient(const AttachedClient&) = delete;
  AttachedClient& operator=(const AttachedClient&) = delete;
  ~AttachedClient() { detach(); }

  const std::shared_ptr<mesh::SignalingClient>& client() const { return client_; }

  // Either handle may be empty: there is no exchange task without a StrandQuicExchange and no
  // offers task without an answering setup.
  void attach(std::shared_ptr<mesh::SignalingClient> client,
              std::optional<rt::TaskHandle<void>> task, std::optional<rt::TaskHandle<void>> offers) {
    detach();
    client_ = std::move(client);
    task_ = std::move(task);
    offers_ = std::move(offers);
  }

  // Resetting each handle after its abort makes repeated calls harmless, which matters as the
  // loop, attach and the destructor all call this.
  void detach() {
    if (task_) task_->abort();
    task_.reset();
    if (offers_) offers_->abort();
    offers_.reset();
    client_.reset();
  }

 private:
  std::shared_ptr<mesh::SignalingClient> client_;
  std::optional<rt::TaskHandle<void>> task_;
  std::optional<rt::TaskHandle<void>> offers_;
};

// Reads the client's events until they end; every WebRTC offer from a sender that has
// proven its device key starts an answer of its own.
boost::asio::awaitable<void> answer_webrtc_offers(std::weak_ptr<runtime::Runtime> weak,
                                                  std::shared_ptr<mesh::SignalingClient> client,
                                                  rt::BroadcastReceiver<mesh::SignalingEvent> events,
                                                  std::shared_ptr<const WebRtcAnswering> answering) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // Lagging loses the skipped events but leaves the receiver usable, so reading goes on; any
      // other error ends the task.
      if (event.error().kind == rt::BroadcastRecvError::Kind::Lagged) {
        log::warn(kShareModuleLogTarget, "share: signaling event channel lagged",
                  {{"skipped", event.error().missed}});
        continue;
      }
      co_return;
    }
    // The std::get below relies on this check: it throws if the event holds another alternative.
    if (!share_signal_is_webrtc_offer(*event)) continue;
    auto& signal = std::get<mesh::signaling_event::Signal>(*event);
    if (!signal.from_possession_proven) {
      log::debug(kShareModuleLogTarget,
                 "ignoring a WebRTC offer from a sender that has not proven its device key",
                 {{"from", proto::uuid_to_string(signal.from)}});
      continue;
    }
    // Locked per offer and not across the wait for events, so an idle task does not keep the
    // runtime alive.
    auto runtime = weak.lock();
    if (!runtime) co_return;
    (void)share_incoming_webrtc_task(runtime, client, signal.from, std::move(signal.payload), answering);
  }
}

// Copies the pointer out, so whatever read() returned is released before the caller starts any
// task.
boost::asio::awaitable<std::shared_ptr<mesh::SignalingClient>> slot_client(
    const std::shared_ptr<runtime::Runtime>& runtime) {
  auto slot = co_await runtime->signaling_client.read();
  co_return *slot;
}

boost::asio::awaitable<void> run_with_runtime(std::weak_ptr<runtime::Runtime> weak,
                                              std::shared_ptr<TransferManager> manager,
                                              std::shared_ptr<const WebRtcAnswering> answering,
                                              runtime::BeatHandle beat) {
  auto runtime = weak.lock();
  if (!runtime) co_return;
  // Read out first because the call below moves runtime in one argument, and the order in which
  // arguments are evaluated is not fixed.
  auto shutdown = runtime->shutdown;
  co_await runtime::run_until_cancelled(
      std::move(shutdown), share_signaling_loop(std::move(runtime), std::move(manager), std::move(answering),
                                                std::move(beat)));
}

}  // namespace

void share_spawn_signaling(const std::shared_ptr<runtime::Runtime>& runtime,
                           std::shared_ptr<TransferManager> manager,
                           std::shared_ptr<const WebRtcAnswering> answering) {
  std::weak_ptr<runtime::Runtime> weak = runtime;
  runtime::spawn_supervised(*runtime->watchdog, runtime->executor, "share_signaling",
                            [weak, manager = std::move(manager),
                             answering = std::move(answering)](runtime::BeatHandle beat) {
                              // The captures are copied, not moved, so they are still there if the
                              // supervisor calls this again.
                              return run_with_runtime(weak, manager, answering, std::move(beat));
                            });
}

// Returns nullopt when the manager's exchange is not a StrandQuicExchange; the loop then attaches
// the client without this task.
std::optional<rt::TaskHandle<void>> share_start_candidate_exchange(
    const std::shared_ptr<runtime::Runtime>& runtime, const TransferManager& manager,
    const std::shared_ptr<mesh::SignalingClient>& client) {
  auto strand_exchange = std::dynamic_pointer_cast<mesh::StrandQuicExchange>(manager.quic_exchange());
  if (!strand_exchange) return std::nullopt;
  auto exchange = strand_exchange->exchange();
  mesh::IceConfigSetter set_ice_config = [exchange](const mesh::TurnCredentials& credentials) {
    exchange->set_ice_config(mesh::stun_turn_config_from(credentials));
  };
  // The runtime is held weakly: the task must not keep it alive past its shutdown.
  std::weak_ptr<runtime::Runtime> weak = runtime;
  // Does nothing once the runtime is gone or while the app is in the background.
  auto warm = [weak] {
    auto held = weak.lock();
    if (held && runtime::runtime_app_in_foreground(*held)) {
      runtime::runtime_warm_exchange_endpoints(*held);
    }
  };
  auto gate = runtime::punch_back_gate_hook(runtime);
  // Subscribed before the spawn, so events that arrive before the task first runs are not missed.
  auto events = mesh::signaling_subscribe_forward(client);
  // Captures nothing and takes everything as parameters, which are kept in the coroutine's frame.
  // Captures would live in the closure, which is gone once this function returns while the task
  // still runs.
  auto task = [](std::shared_ptr<mesh::QuicExchange> exchange, std::shared_ptr<mesh::SignalingClient> client,
                 rt::BroadcastReceiver<mesh::SignalingEvent> events, mesh::IceConfigSetter set_ice_config,
                 std::function<void()> warm, mesh::PunchBackGate gate) -> boost::asio::awaitable<void> {
    exchange->set_punch_back_gate(std::move(gate));
    auto responder = mesh::quic_candidate_responder(exchange, client, std::move(events));
    auto fetch = mesh::signaling_fetch_turn_for_quic(client->shared(), std::move(set_ice_config), std::move(warm),
                                                     kShareModuleLogTarget);
    // Waits for both, so the line below is logged only after the fetch has ended as well, though
    // it reports the responder's result.
    auto joined = co_await rt::join(std::move(responder), std::move(fetch));
    log::debug(kShareModuleLogTarget, "the QUIC candidate responder stopped", {{"error", std::get<0>(joined)}});
  };
  return rt::spawn(exchange->executor(), task(exchange, client, std::move(events), std::move(set_ice_config),
                                              std::move(warm), std::move(gate)));
}

boost::asio::awaitable<void> share_signaling_loop(std::shared_ptr<runtime::Runtime> runtime,
                                                  std::shared_ptr<TransferManager> manager,
                                                  std::shared_ptr<const WebRtcAnswering> answering,
                                                  runtime::BeatHandle beat) {
  // Lives in the loop's frame, outside step, so it persists from tick to tick and its destructor
  // aborts the tasks when the loop is destroyed.
  AttachedClient attached;
  auto step = [&]() -> boost::asio::awaitable<void> {
    auto current = co_await slot_client(runtime);
    // Compares pointers, so an unchanged client, or a slot that stays empty, costs nothing. A slot
    // that has become empty only detaches.
    if (current != attached.client()) {
      // Done before the new tasks start, so the old client's tasks are told to stop first; attach
      // would do it only afterwards.
      attached.detach();
      if (current) {
        // Subscribed first, so no offer relayed from here on goes unseen.
        std::optional<rt::TaskHandle<void>> offers;
        if (answering) {
          offers = rt::spawn(runtime->executor,
                             answer_webrtc_offers(runtime, current, mesh::signaling_subscribe(*current), answering));
        }
        auto task = share_start_candidate_exchange(runtime, *manager, current);
        // current is moved only here, after both tasks have taken their own copies.
        attached.attach(std::move(current), std::move(task), std::move(offers));
      }
    }
  };
  co_await runtime::beat_each_tick(std::move(beat), kSlotCheckPeriod, std::move(step));
}

}  // namespace orb::share
