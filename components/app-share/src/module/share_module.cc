/*
 * Builds the share service module, starts it and opens its incoming side. share_module_new binds
 * the ports, creates the manager, opens the history and, given a QUIC endpoint, sets up the
 * candidate exchange. start then installs the send engines, clears up what an earlier run left
 * behind, and only after that lets share_spawn_incoming open the TCP, QUIC and WebRTC ways in,
 * which share one receive context and one router. Requests come in through handle. The closures
 * made here for spawning and routing hold the runtime weakly.
 */
#include "orb/share/module/share_module.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "orb/log/log.h"
#include "orb/mesh/connection/webrtc_stage.h"
#include "orb/mesh/connection/exchange_signaling.h"
#include "orb/proto/diagnosis.h"
#include "orb/proto/ipc_decode.h"
#include "orb/proto/ipc_response.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/transfer_records.h"
#include "orb/rt/blocking.h"
#include "orb/runtime/failure_recording.h"
#include "orb/runtime/runtime.h"
#include "orb/share/store/history_store.h"
#include "orb/share/store/history_writers.h"
#include "orb/share/module/send_requests.h"
#include "orb/share/module/share_signaling.h"
#include "orb/share/receive/accept_loops.h"
#include "orb/share/quic/quic_batch_send.h"
#include "orb/share/quic/quic_batch_receive.h"
#include "orb/share/receive/routing.h"
#include "orb/share/module/share_requests.h"
#include "orb/share/receive/incoming_task.h"
#include "orb/share/module/module_routing_host.h"
#include "orb/share/module/offer_answers.h"
#include "orb/share/module/transfer_retirement.h"
#include "orb/share/send/transfer_start.h"
#include "orb/share/transfer/partial_sweep.h"
#include "orb/share/transfer/partial_writers.h"
#include "orb/share/core/log_targets.h"
#include "receive/socket_address.h"

namespace orb::share {
namespace {

// The candidate exchange's tasks (accepting on its endpoints, retiring them, keeping them
// warm) end with the runtime: each holds endpoints that only its end releases.
void exchange_stop_at_shutdown(const runtime::Runtime& runtime,
                               const std::shared_ptr<mesh::CandidateExchange>& exchange) {
  // Another kind of exchange makes the cast give null, and then no stop task is spawned.
  auto on_strand = std::dynamic_pointer_cast<mesh::StrandQuicExchange>(exchange);
  if (!on_strand) return;
  // The state is passed as parameters and not captured: captures live in the lambda object, which
  // is gone when this function returns, while parameters are kept in the coroutine's own frame.
  auto stop = [](rt::CancelToken shutdown,
                 std::weak_ptr<mesh::QuicExchange> weak) -> boost::asio::awaitable<void> {
    co_await shutdown.cancelled();
    // The weak pointer keeps this long wait from being what holds the exchange alive.
    if (auto held = weak.lock()) {
      // This task runs on the runtime's executor, so the shutdown is posted to the exchange's own;
      // the captured pointer keeps the exchange alive until the call has run.
      boost::asio::post(held->executor(), [held] { held->shutdown(); });
    }
  };
  boost::asio::co_spawn(runtime.executor, stop(runtime.shutdown, on_strand->exchange()),
                        boost::asio::detached);
}

// The runtime's facts about a failure, for as long as the runtime exists.
class RuntimeDiagnosisContext final : public DiagnosisContextSource {
 public:
  explicit RuntimeDiagnosisContext(std::weak_ptr<runtime::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  boost::asio::awaitable<proto::DiagnosisContext> context_for(
      std::optional<proto::Uuid> peer_device_id) override {
    auto runtime = runtime_.lock();
    // With the runtime gone, the caller gets an empty context and can still form a diagnosis from
    // the failure alone.
    if (!runtime) co_return proto::DiagnosisContext{};
    co_return co_await runtime::build_failure_diagnosis(runtime, peer_device_id);
  }

 private:
  // Weak: the runtime holds the module as its report-id sink.
  std::weak_ptr<runtime::Runtime> runtime_;
};

// What every receive of the listener shares, kept alive together.
struct IncomingReceiveParts {
  std::shared_ptr<boost::asio::thread_pool> blocking;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<FailureStore> failures;
  PartialWriters writers;
  // Holds raw pointers to what the members above own, and to writers itself, so this struct must
  // stay where it is once the context is filled in.
  ReceiveContext context;
};

std::shared_ptr<const ReceiveContext> incoming_receive_context(
    const runtime::Runtime& runtime, std::shared_ptr<FailureStore> failures) {
  // Allocated first and filled in place, since the context takes the address of the writers inside
  // it.
  auto parts = std::make_shared<IncomingReceiveParts>();
  parts->blocking = runtime.blocking_pool;
  parts->clock = runtime.clock;
  parts->failures = std::move(failures);
  parts->context = ReceiveContext{parts->blocking.get(), parts->clock.get(), parts->failures.get(),
                                  &parts->writers};
  // Points at the context but shares ownership of all the parts, so one copy of this pointer is
  // enough to keep the pool, the clock, the failure store and the writers alive.
  return std::shared_ptr<const ReceiveContext>(parts, &parts->context);
}

}  // namespace

// The account gets a callback and not a runtime, because none is known until start; a call made
// before that finds null.
ShareModule::ShareModule(std::shared_ptr<TransferManager> manager, std::filesystem::path data_dir,
                         ShareTables tables, TcpTransferListener listener,
                         std::uint16_t listener_port, std::shared_ptr<const QuicTransferEndpoint> quic_endpoint)
    : manager_(std::move(manager)),
      data_dir_(std::move(data_dir)),
      tables_(std::move(tables)),
      account_(share_runtime_account([this] { return runtime(); })),
      listener_(std::move(listener)),
      listener_port_(listener_port),
      quic_endpoint_(std::move(quic_endpoint)) {}

ShareModule::~ShareModule() = default;

std::string_view ShareModule::name() const {
  return proto::kShareModuleName;
}

// A payload that does not decode is answered with an error here, so the dispatcher receives only
// requests that parsed.
boost::asio::awaitable<proto::IpcResponse> ShareModule::handle(
    proto::JsonValue payload, const std::shared_ptr<runtime::Runtime>& runtime) {
  auto request = proto::share_request_from_value(payload);
  if (!request) {
    co_return proto::ipc_error_response("invalid share request: " + request.error().display());
  }
  co_return co_await share_dispatch_request(*this, runtime, std::move(*request));
}

// Removes partial files in the save folder that no checkpoint row names. It must finish before
// receives begin, since a partial that has just been started may have no row yet and would look
// like an orphan.
boost::asio::awaitable<void> share_remove_orphan_partials(runtime::Runtime& runtime,
                                                         ResumeStateStore store,
                                                         std::filesystem::path save_dir) {
  auto rows = co_await resume_state_all_rows(std::move(store));
  if (!rows) {
    // Without the rows nothing tells which partials can resume: all stay.
    log::warn(kShareModuleLogTarget, "could not read checkpoints; partial files are kept",
              {{"error", rows.error().display()}});
    co_return;
  }
  std::set<std::filesystem::path> kept;
  for (const auto& row : *rows) kept.insert(row.file_path);
  // The sweep touches the disk and so runs on the pool; the closure owns the folder and the set it
  // needs.
  auto sweep = [save_dir = std::move(save_dir), kept = std::move(kept)] {
    return receive_remove_orphan_partials(save_dir, kept);
  };
  const auto removed = co_await rt::run_blocking(*runtime.blocking_pool, std::move(sweep));
  // A sweep that the pool could not run is passed over, and the start goes on.
  if (removed && *removed > 0) {
    log::info(kShareModuleLogTarget, "removed partial files no transfer can resume",
              {{"count", *removed}});
  }
}

// Builds one failure record and one diagnosis and passes them for all the rows to be marked. The
// earlier process left no details, so both are made from an empty context.
void share_mark_interrupted_transfers(SharedHistoryStore& store,
                                      std::chrono::system_clock::time_point now) {
  const std::uint64_t seconds = share_unix_seconds(now);
  // Seconds to milliseconds, held at the maximum where the product would wrap. 1,700,000,000 s
  // gives 1,700,000,000,000 ms; the largest value still multiplied is 18,446,744,073,709,551 s.
  const std::uint64_t at_ms = seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : seconds * 1000;
  const auto record = proto::failure_record_new(
      proto::ErrorCode::SubsystemProcessCrashed, at_ms,
      {"process exited without the transfer reaching a terminal state"}, proto::FailureContext{});
  const auto diagnosis = proto::diagnose_failure(record, proto::DiagnosisContext{});
  const std::string failure_json = proto::failure_record_json(record);
  const std::string diagnosis_json = proto::diagnosis_json(diagnosis);
  const auto marked = store.with([&](HistoryStore& history) {
    return history_mark_interrupted(history, seconds, proto::error_code_as_str(record.code),
                                    failure_json, diagnosis_json);
  });
  if (!marked) {
    log::warn(kShareModuleLogTarget, "failed to mark interrupted transfers on startup",
              {{"error", marked.error().display()}});
  } else if (*marked > 0) {
    log::info(kShareModuleLogTarget, "marked interrupted transfers as failed on startup",
              {{"count", *marked}});
  }
}

// Runs once per module, since the listener can be taken only once and a second call aborts. A null
// runtime is accepted: the send engines, the partial sweep and the incoming side are then skipped,
// while the history rows and staged texts are still dealt with.
boost::asio::awaitable<void> ShareModule::start(std::shared_ptr<runtime::ServiceModule>,
                                                std::shared_ptr<runtime::Runtime> runtime) {
  // Set first, because the account's callback finds the runtime through this member.
  runtime_.set(runtime);
  if (runtime) {
    // The one set of connection stages every send of this module runs through.
    mesh::ConnectionStages stages;
    std::shared_ptr<mesh::QuicZeroRttMemory> zero_rtt;
    // Without an endpoint stages.quic stays null, and the send requests then resolve their targets
    // with QUIC marked as absent.
    if (quic_endpoint_) {
      auto quic = quic_stage_on_endpoint(*quic_endpoint_, manager_->identity().signing_key,
                                         runtime->clock, mesh::QuicStageLimits{});
      stages.quic = std::move(quic.stage);
      zero_rtt = std::move(quic.zero_rtt);
    }
    stages.exchange = manager_->quic_exchange();
    // A stream-only peer that TCP cannot reach is offered a data channel; the other
    // device's signaling loop answers it.
    stages.webrtc = std::make_shared<mesh::WebRtcOfferStage>(runtime->clock);
    SendEngines engines = send_engines_new(*manager_, *runtime, stages, zero_rtt);
    // Given the same answer about QUIC that the send requests work out from the installed stages.
    engines.targets = share_send_target_source_new(runtime, stages.quic != nullptr);
    // Sends read the stages back from the manager, so this comes before the rest of the startup
    // work.
    manager_->set_send_engines(stages, std::move(engines));
  }
  auto exchange = manager_->quic_exchange();
  if (runtime && exchange) {
    // The stop task is set up first, because the next line moves the exchange into the runtime.
    exchange_stop_at_shutdown(*runtime, exchange);
    runtime::runtime_install_exchange(*runtime, std::move(exchange));
  }
  // Done before the incoming side opens, so that a transfer received in this run has no row yet
  // that could be taken for an interrupted one.
  share_mark_interrupted_transfers(*tables_.history_store);
  failure_store_set_context_source(*tables_.failures,
                                   std::make_shared<RuntimeDiagnosisContext>(runtime));
  {
    // listener_port() takes the same mutex, so it sees the listener either still there or gone,
    // and not half moved.
    std::lock_guard lock(listener_mutex_);
    if (!listener_) {
      // A second start would run the listeners twice over the same sockets.
      log::error(kShareModuleLogTarget, "ShareModule::start called once");
      std::abort();
    }
    // Set aside for share_spawn_incoming, which consumes it later and without this lock.
    taken_listener_ = std::move(listener_);
    listener_.reset();
  }
  // Texts an earlier run was sending when it stopped; nothing will send them now.
  auto remove_texts = [staging = share_staging_folder(data_dir_)] {
    share_remove_staged_texts(staging);
  };
  if (runtime) {
    (void)co_await rt::run_blocking(*runtime->blocking_pool, std::move(remove_texts));
  } else {
    // With no pool at hand, the removal runs directly on the calling thread.
    remove_texts();
  }
  // Without a runtime (a module exercised on its own) there is nothing to run it on.
  if (runtime) {
    // Before any connection is taken, so no receive can be starting on a partial: the
    // partials of the save folder that no checkpoint names can never resume.
    co_await share_remove_orphan_partials(*runtime, manager_->resume_store(), config().save_dir);
    // Last on purpose: from here on connections are taken, and the cleanup above must not meet a
    // receive in progress.
    share_spawn_incoming(runtime);
  }
  co_return;
}

// Needs the listener that start has put into taken_listener_, and leaves that member empty. The
// objects are built in an order that lets the QUIC and signaling sides take their copies before
// the TCP side consumes the originals.
void ShareModule::share_spawn_incoming(const std::shared_ptr<runtime::Runtime>& runtime) {
  auto [offers, handoff] = rt::bounded_queue<IncomingOffer>(kHandoffQueueCapacity);
  ReceiveSettings settings;
  settings.pipeline_depth = static_cast<std::size_t>(manager_->config().pipeline_depth);
  // The transfer_timeout setting's deadline, not a test's shortened one: a re-offer after
  // a restart comes seconds later, whatever the offers' own wait.
  settings.accepted_window =
      std::chrono::ceil<std::chrono::seconds>(share_offer_deadline(*runtime));
  // The common setup for the ways in. TCP uses it as it is, QUIC replaces the offers queue in a
  // copy, and the WebRTC receive task brings its own hand-over queue.
  IncomingShareContext share{std::make_shared<const identity::DeviceIdentity>(manager_->identity()),
                             settings, incoming_receive_context(*runtime, tables_.failures),
                             manager_->resume_store(), std::move(offers)};

  std::weak_ptr<runtime::Runtime> weak = runtime;
  // A strong pointer here would let the runtime be kept alive by closures that its own tasks hold.
  // A task handed over after the runtime has ended is dropped without being run.
  ConnectionSpawner spawn = [weak](boost::asio::awaitable<void> task) {
    if (auto held = weak.lock()) runtime::runtime_spawn(*held, std::move(task));
  };
  auto listener = std::make_unique<TransferListenerState>(
      runtime->executor, std::move(*taken_listener_), share, std::move(handoff), spawn);
  taken_listener_.reset();
  // Lanes are optional; without any, the listener state keeps its default and next() is not
  // called.
  if (runtime->lanes && runtime->lanes->size() > 0) {
    listener->lane = [lanes = runtime->lanes] { return lanes->next(); };
  }

  // One router for all ways in, with a new host for each offer. The transport name is copied into
  // a string, since the view's text may not last as long as the host. The captures are read when
  // the returned coroutine runs, so the router object must still exist then.
  IncomingRouter route = [tables = tables_, weak, account = account_, data_dir = data_dir_,
                          offer_deadline = config().offer_deadline](
                             IncomingOffer offer,
                             std::string_view transport) -> boost::asio::awaitable<void> {
    // An offer that arrives after the runtime has ended is dropped here.
    auto held = weak.lock();
    if (!held) co_return;
    auto host = std::make_shared<ShareModuleRoutingHost>(
        tables, std::move(held), account, data_dir, std::string(transport), offer_deadline);
    co_await route_incoming_offer(std::move(host), std::move(offer));
  };
  if (quic_endpoint_) {
    // The QUIC endpoint's offers have their own hand-off queue and their own task.
    auto [quic_offers, quic_handoff] = rt::bounded_queue<IncomingOffer>(kHandoffQueueCapacity);
    // Differs from the TCP setup in its queue alone; identity, settings, receive context and
    // resume store are the same.
    IncomingShareContext quic_share = share;
    quic_share.offers = std::move(quic_offers);
    // Connection tasks of the QUIC endpoint must run on its strand, so they do not go through
    // runtime_spawn; run_until_cancelled ties them to the runtime's shutdown instead.
    ConnectionSpawner on_strand = [strand = quic_endpoint_->strand, weak](
                                      boost::asio::awaitable<void> task) {
      if (auto held = weak.lock()) {
        boost::asio::co_spawn(strand, runtime::run_until_cancelled(held->shutdown, std::move(task)),
                              boost::asio::detached);
      }
    };
    // Reads unauthenticated from the TCP listener's state, so it has to be built before that state
    // is moved away at the end of this method.
    auto quic = std::make_unique<QuicListenerState>(quic_endpoint_->endpoint, std::move(quic_share),
                                                    std::move(quic_handoff),
                                                    listener->unauthenticated, std::move(on_strand));
    // The receiving end of the queue into which the candidate exchange puts accepted peers.
    // share_module_new fills it whenever there is a QUIC endpoint, so it is set in this branch.
    quic->punched = punched_;
    auto quic_beat = runtime::watchdog_register(*runtime->watchdog, "share_incoming_quic");
    // Started on the strand like its connections, while the plain spawner is passed along as well
    // for work that need not run there.
    boost::asio::co_spawn(
        quic_endpoint_->strand,
        runtime::run_until_cancelled(runtime->shutdown,
                                     share_start_quic_listener(std::move(quic), route, spawn,
                                                               std::move(quic_beat))),
        boost::asio::detached);
  }
  // The counter starts at 0 and is shared by all answers of this module, which is what makes the
  // limit on waiting offers hold across them. The empty last field leaves the clock unset, and
  // share_incoming_webrtc then fills in the runtime's.
  share_spawn_signaling(runtime, manager_,
                        std::make_shared<const WebRtcAnswering>(WebRtcAnswering{
                            share, route, tables_.failures, std::make_shared<std::atomic<std::size_t>>(0), {}}));
  auto beat = runtime::watchdog_register(*runtime->watchdog, "share_incoming");
  // Comes last because it moves the listener, the router and the spawner, which the QUIC and
  // signaling sides above still had to read or copy.
  runtime::runtime_spawn(*runtime, share_start_listeners(std::move(listener), std::move(route),
                                                         std::move(spawn), std::move(beat)));
}

// Built from the tables on each call, so nothing has to be kept in step with them.
boost::asio::awaitable<std::optional<proto::ModuleSnapshot>> ShareModule::snapshot(
    const std::shared_ptr<runtime::Runtime>&) {
  proto::ShareSnapshot snapshot{share_active_transfers(tables_),
                                share_pending_offers_list(tables_)};
  co_return proto::ModuleSnapshot{std::string(proto::kShareModuleName),
                                  proto::share_snapshot_to_value(snapshot)};
}

// Null before start has set the runtime and again once the runtime is gone, so callers test the
// result each time. The pointer returned keeps the runtime alive while it is held.
std::shared_ptr<runtime::Runtime> ShareModule::runtime() const {
  auto held = runtime_.get();
  return held ? held->lock() : nullptr;
}

// Reports the port only while the listener still waits in the module; once start has taken it, the
// answer is empty.
std::optional<std::uint16_t> ShareModule::listener_port() const {
  std::lock_guard lock(listener_mutex_);
  if (!listener_) return std::nullopt;
  return listener_port_;
}

tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
    const identity::DeviceIdentity& identity, const std::filesystem::path& save_dir,
    const std::filesystem::path& data_dir, const boost::asio::any_io_executor& executor,
    std::optional<TransferPortBinder> binder) {
  return share_module_new(identity, share_config_with_save_dir(save_dir), data_dir, executor,
                          std::move(binder));
}

// Overrides just the timings the config sets; the others keep the defaults of QuicExchangeTimings.
mesh::QuicExchangeTimings share_exchange_timings(const ShareConfig& config) {
  mesh::QuicExchangeTimings timings;
  if (config.exchange_warm_tick) timings.warm_tick = *config.exchange_warm_tick;
  if (config.exchange_retire_grace) timings.retire_grace = *config.exchange_retire_grace;
  return timings;
}

// Stops at the first step that fails and returns its error; what was built up to then is released
// with the locals. The result listens on its ports but takes no connection until start has run.
tl::expected<std::shared_ptr<ShareModule>, ShareError> share_module_new(
    const identity::DeviceIdentity& identity, ShareConfig config,
    const std::filesystem::path& data_dir, const boost::asio::any_io_executor& executor,
    std::optional<TransferPortBinder> binder) {
  // A binder passed in replaces the default one, which signs with this device's key.
  if (!binder) binder = transfer_port_binder(executor, identity.signing_key);
  auto pair = transfer_port_pair_bind(config, *binder);
  if (!pair) {
    return tl::make_unexpected(ShareError::io(proto::io_error_from_error_code(pair.error())));
  }
  // Asked of the bound socket and not of the config, so the log and the module carry the port
  // really in use.
  const auto address = pair->tcp.local_address();
  if (!address) {
    return tl::make_unexpected(ShareError::io(proto::io_error_from_error_code(address.error())));
  }

  // After the ports: a service that cannot listen must not have started a writer thread.
  auto manager = transfer_manager_new(TransportContext{identity}, config, data_dir);
  if (!manager) return tl::make_unexpected(manager.error());

  std::shared_ptr<const QuicTransferEndpoint> quic_endpoint;
  // The pair can come with TCP alone. The endpoint pointer then stays null, no exchange is
  // created, and the module runs without QUIC.
  if (pair->quic) {
    quic_endpoint = std::make_shared<const QuicTransferEndpoint>(std::move(*pair->quic));
    (*manager)->set_quic_endpoint(quic_endpoint);
  }
  const std::string address_text = socket_address_text(*address);
  log::info(kManagerLogTarget, "listening for incoming transfers",
            {{"addr", address_text},
             {"recv_buffer", config.receive_buffer_size},
             {"quic", quic_endpoint != nullptr}});

  auto history = history_store_open(data_dir);
  if (!history) return tl::make_unexpected(history.error());

  // The tables share the manager's failure store and performance table, so the module and the
  // manager work on the same records.
  auto tables = share_tables_new((*manager)->failures(), (*manager)->perf_table(),
                                 std::make_shared<SharedHistoryStore>(std::move(*history)));
  // The candidate exchange binds its endpoints on the transfer endpoint's strand, where
  // the QUIC sender and receiver run, so they carry its connections unchanged.
  std::shared_ptr<rt::QueueReceiver<mesh::AcceptedPeer>> punched;
  if (quic_endpoint) {
    // The two ends part here: the exchange keeps the sender, and the receiver travels through
    // punched_ to the QUIC listener.
    auto [accepted_tx, accepted_rx] = rt::bounded_queue<mesh::AcceptedPeer>(mesh::kAcceptedPeerQueueCapacity);
    // No runtime is at hand while the module is being built, so the clock stays null; start hands
    // the exchange to the runtime later.
    mesh::QuicExchangeConfig exchange_config{
        .executor = quic_endpoint->strand,
        .key = identity.signing_key,
        .clock = nullptr,
        .timings = share_exchange_timings(config),
        .local_addresses = {},
        .relay_allocate = {},
        .extra_roots_pem = config.extra_roots_pem,
    };
    auto exchange = mesh::QuicExchange::create(std::move(exchange_config), std::move(accepted_tx));
    (*manager)->set_quic_exchange(std::make_shared<mesh::StrandQuicExchange>(std::move(exchange)));
    punched = std::make_shared<rt::QueueReceiver<mesh::AcceptedPeer>>(std::move(accepted_rx));
  }
  // Moves the endpoint and the manager into the module, so the exchange above, which needs both,
  // has to be set up first.
  auto module = std::shared_ptr<ShareModule>(new ShareModule(std::move(*manager), data_dir,
                                                             std::move(tables), std::move(pair->tcp),
                                                             address->port(), std::move(quic_endpoint)));
  // Must be in place before start, since share_spawn_incoming passes it on to the QUIC listener.
  module->punched_ = std::move(punched);
  return module;
}

std::optional<std::uint16_t> share_listener_port(const ShareModule& module) {
  return module.listener_port();
}

// Tells whether the QUIC bind succeeded along with TCP, as the manager is given an endpoint only
// in that case.
bool share_quic_on_transfer_port(const ShareModule& module) {
  return module.manager().quic_endpoint() != nullptr;
}

// Ties the id that a named sink gave to a report to the history row of the transfer it concerns.
void ShareModule::report_id(const proto::Uuid& transfer_id, std::string_view sink_name,
                            std::string_view report_id) {
  share_history_correlate_report(*tables_.history_store, transfer_id, sink_name, report_id);
}

// Both send paths register the transfer before they call this, because the task gets the tables
// and an id and not the entry itself.
void share_spawn_transfer_watcher(const ShareModule& module, runtime::Runtime& runtime,
                                  proto::Uuid transfer_id, ProgressReceiver progress) {
  runtime::runtime_spawn(runtime, share_transfer_watcher_task(std::move(progress), module.tables(),
                                                              transfer_id, runtime.clock));
}

}  // namespace orb::share
