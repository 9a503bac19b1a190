// The connection strategy's decision, stage by stage, with recording engines: which
// stage runs for each kind of target and what this device has, the journal and the
// exact error of every row, and what the engines are handed. No row touches the
// network: a TCP stage without addresses fails at once with its one "(none)" entry.
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "orb/log/capture_sink.h"
#include "orb/mesh/connection/connect_peer.h"
#include "orb/rt/task_handle.h"

namespace orb::mesh::testing {
namespace {

using proto::AttemptEntry;
using proto::AttemptJournal;
using proto::ErrorCode;
namespace method = proto::attempt_method;
namespace outcome = proto::attempt_outcome;

// Tcp and None are used only as expectations. The TCP stage has no engine to record it, and None
// stands for an effort that ends before any stage has run.
enum class Stage { Tcp, Quic, Exchange, WebRtcOffer, None };

// Gives a failed comparison a readable word instead of a number. The switch has no default, so a
// compiler can warn when a new stage is not handled; the final return serves a value outside the
// enumerators.
const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::Tcp:
      return "tcp";
    case Stage::Quic:
      return "quic";
    case Stage::Exchange:
      return "exchange";
    case Stage::WebRtcOffer:
      return "webrtc offer";
    case Stage::None:
      return "none";
  }
  return "?";
}

// What an engine answers, marked so that a result passed on unchanged is recognisable.
ConnectFailure engine_failure(std::string marker) {
  // The marker goes into both the error and the journal, so a change to either would be noticed.
  // The 8000 ms help too: the clock stands still in the decision rows, so the strategy could not
  // have measured that length itself.
  return ConnectFailure{
      MeshError::quic_failed(marker),
      AttemptJournal{{AttemptEntry{method::Quic{"198.18.0.12:40000"},
                                   outcome::Failed{ErrorCode::ConnectQuicFailed, marker}, 8000}}}};
}

// Shared by all the engines of one test. The stages are listed in the order they were called,
// while each optional keeps the arguments of the latest call and stays empty if that engine was
// never reached.
struct Calls {
  std::vector<Stage> stages;
  std::optional<ConnectPeerParams> quic_params;
  struct Exchange {
    proto::Uuid device_id;
    std::optional<TurnCredentials> turn;
    // Kept as an address, since the test asks whether the very same client was passed on and not
    // an equal one.
    SignalingClient* signaling;
    PeerKey identity_key;
    std::optional<PeerKey> pinned_key;
  };
  std::optional<Exchange> exchange;
  struct Offer {
    SignalingClient* signaling;
    proto::Uuid device_id;
    std::optional<TurnCredentials> turn;
  };
  std::optional<Offer> offer;
};

class RecordingQuicStage final : public QuicStage {
 public:
  explicit RecordingQuicStage(Calls& calls) : calls_(calls) {}
  // Records first and then fails, so the failure the caller sees is proof that the engine ran. The
  // parameters are copied because the test goes on changing its own between runs.
  asio::awaitable<ConnectResult> connect(const ConnectPeerParams& params) override {
    calls_.stages.push_back(Stage::Quic);
    calls_.quic_params = params;
    co_return tl::unexpected(engine_failure("from the QUIC stage"));
  }

 private:
  Calls& calls_;
};

class RecordingExchange final : public CandidateExchange {
 public:
  explicit RecordingExchange(Calls& calls) : calls_(calls) {}
  asio::awaitable<ConnectResult> connect_via_exchange(
      const proto::Uuid& device_id, const std::optional<TurnCredentials>& turn,
      SignalingClient& signaling, const PeerKey& identity_key,
      const std::optional<PeerKey>& pinned_key) override {
    calls_.stages.push_back(Stage::Exchange);
    // The client arrives as a reference and is stored as its address; everything else is copied,
    // so it can be compared after the call has ended.
    calls_.exchange = Calls::Exchange{device_id, turn, &signaling, identity_key, pinned_key};
    co_return tl::unexpected(engine_failure("from the candidate exchange"));
  }
  // The interface demands these three, but they leave no trace in the recorded calls, so using
  // them would not count as running a stage.
  void pregather_request() override {}
  void cool_endpoints() override {}
  void set_ice_config(const TurnCredentials&) override {}

 private:
  Calls& calls_;
};

// Body for the loop task that a WebRTC channel must carry. It ends at once because no data is
// moved here.
asio::awaitable<void> idle() {
  co_return;
}

class RecordingOfferer final : public WebRtcOfferer {
 public:
  // An empty failure means that the offer succeeds. The context is needed only in that case, to
  // spawn the channel's loop task.
  RecordingOfferer(Calls& calls, asio::io_context& context, std::optional<MeshError> failure)
      : calls_(calls), context_(context), failure_(std::move(failure)) {}
  asio::awaitable<tl::expected<WebRtcChannel, MeshError>> offer_and_connect(
      SignalingClient& signaling, const proto::Uuid& device_id,
      const std::optional<TurnCredentials>& turn) override {
    // Recorded before the outcome is chosen, so failing and succeeding offers look the same in the
    // list of calls.
    calls_.stages.push_back(Stage::WebRtcOffer);
    calls_.offer = Calls::Offer{&signaling, device_id, turn};
    if (failure_) co_return tl::unexpected(*failure_);
    auto [ours, loops] = duplex_pipe(64);
    // Held for as long as the offerer lives, so that the channel returned below does not lose its
    // other side when this coroutine ends.
    loop_end_.emplace(std::move(loops));
    auto [read, write] = std::move(ours).split();
    // The path cell is left as it was created. These rows check the transport alone, which is
    // WebRTC whatever path is later found.
    co_return WebRtcChannel{std::move(read), std::move(write),
                            rt::spawn(context_.get_executor(), idle()), webrtc_path_cell_new()};
  }

 private:
  Calls& calls_;
  asio::io_context& context_;
  std::optional<MeshError> failure_;
  std::optional<DuplexEnd> loop_end_;
};

// Built by a lambda because the bytes have to be filled after construction and the constant cannot
// be changed later. A nonzero pattern keeps it apart from an id that was left at its default.
const proto::Uuid kPeer = [] {
  proto::Uuid id;
  id.bytes.fill(0x42);
  return id;
}();

const TurnCredentials kTurn{"turn.test:3478", "1700000000:device", "secret", std::nullopt,
                            std::nullopt};

// The duration is 0 in every skipped entry, since nothing was attempted. Leaving out the last
// argument gives an entry without a denial.
AttemptEntry skipped(proto::AttemptMethod how, std::string reason,
                     std::optional<std::string> denied = std::nullopt) {
  return AttemptEntry{std::move(how), outcome::Skipped{std::move(reason), std::move(denied)}, 0};
}

// What a TCP stage without addresses leaves behind. It is also the evidence that this stage ran,
// as no engine records it.
const AttemptEntry kTcpNone = skipped(method::TcpDirect{"(none)"}, "no candidate addresses to try");
// Uses the entry defined just above. Objects in one source file are initialised from top to
// bottom, so the two must stay in this order.
const ConnectFailure kTcpStageFailure{MeshError::all_methods_failed(), {{kTcpNone}}};
const AttemptEntry kUnavailable =
    skipped(method::WebRtcDirect{}, "WebRTC is not available in this build");

// Everything is off by default, so a row names only what its device and target have, and a field
// left out means absent. The expected result defaults to a WebRTC stream.
struct Row {
  const char* name;
  SendRoute route;
  bool quic_addresses = false;
  bool quic_engine = false;
  bool exchange_engine = false;
  bool offerer = false;
  std::optional<MeshError> offer_failure = std::nullopt;
  bool signaling = false;
  std::optional<std::string> denial = std::nullopt;
  bool turn = false;
  bool locally_discovered = false;
  // For a row whose TCP stage fails first and WebRTC follows, this names the WebRTC offer: the TCP
  // part shows in the journal instead.
  Stage stage = Stage::None;
  // Failure expected; none: a WebRTC stream.
  std::optional<ConnectFailure> failure = std::nullopt;
  // Set only for a target that is not locally discovered when there are no TURN credentials, the
  // one situation here that must raise the "no relay available" warning.
  bool warns_no_relay = false;
};

std::vector<Row> decision_rows() {
  const auto relay_error = MeshError::relay_allocation_failed("TURN allocate failed (error 508)");
  // Taken from the error itself, so the expected journal texts and the expected error cannot drift
  // apart.
  const std::string relay_text = relay_error.display();
  // Designated initialisers must follow the order in which Row declares its fields, so a new field
  // has to be placed with that in mind. Rows differ from their neighbours in few fields, which
  // makes the deciding condition visible: dropping the QUIC engine turns the QUIC stage into the
  // exchange, and dropping signaling as well turns it into TCP.
  return {
      {.name = "stream-only peer: no QUIC, and WebRTC once TCP has failed",
       .route = SendRoute::StreamOnly,
       .quic_addresses = true,
       .quic_engine = true,
       .exchange_engine = true,
       .offerer = true,
       .signaling = true,
       .turn = true,
       .stage = Stage::WebRtcOffer},
      {.name = "stream-only peer, no WebRTC stage in this build: TCP alone",
       .route = SendRoute::StreamOnly,
       .signaling = true,
       .turn = true,
       .stage = Stage::Tcp,
       .failure = kTcpStageFailure},
      {.name = "stream-only peer without signaling: TCP alone",
       .route = SendRoute::StreamOnly,
       .offerer = true,
       .turn = true,
       .stage = Stage::Tcp,
       .failure = kTcpStageFailure},
      {.name = "stream-only peer, WebRTC failing too: the WebRTC entries after the TCP ones",
       .route = SendRoute::StreamOnly,
       .offerer = true,
       .offer_failure = relay_error,
       .signaling = true,
       .turn = true,
       .stage = Stage::WebRtcOffer,
       .failure =
           ConnectFailure{
               relay_error,
               {{kTcpNone,
                 AttemptEntry{method::WebRtcDirect{},
                              outcome::Skipped{"aborted before ICE: " + relay_text, std::nullopt},
                              0},
                 AttemptEntry{method::WebRtcRelay{},
                              outcome::Failed{ErrorCode::ConnectRelayAllocationFailed,
                                              "relay not allocated; " + relay_text},
                              0}}}}},
      {.name = "QUIC-capable without QUIC engines: TCP, never WebRTC",
       .route = SendRoute::QuicCapable,
       .quic_addresses = true,
       .offerer = true,
       .signaling = true,
       .turn = true,
       .stage = Stage::Tcp,
       .failure = kTcpStageFailure},
      {.name = "QUIC-capable with addresses and a QUIC engine: the QUIC stage, unchanged",
       .route = SendRoute::QuicCapable,
       .quic_addresses = true,
       .quic_engine = true,
       .exchange_engine = true,
       .signaling = true,
       .stage = Stage::Quic,
       .failure = engine_failure("from the QUIC stage")},
      {.name = "QUIC engine without vouched addresses: the exchange, unchanged",
       .route = SendRoute::QuicCapable,
       .quic_engine = true,
       .exchange_engine = true,
       .signaling = true,
       .turn = true,
       .stage = Stage::Exchange,
       .failure = engine_failure("from the candidate exchange")},
      {.name = "exchange and signaling: the exchange's result unchanged",
       .route = SendRoute::QuicCapable,
       .quic_addresses = true,
       .exchange_engine = true,
       .signaling = true,
       .stage = Stage::Exchange,
       .failure = engine_failure("from the candidate exchange")},
      {.name = "exchange without signaling: TCP",
       .route = SendRoute::QuicCapable,
       .exchange_engine = true,
       .stage = Stage::Tcp,
       .failure = kTcpStageFailure},
      {.name = "browser without signaling: NotConnected and the browser entry",
       .route = SendRoute::BrowserOnly,
       .offerer = true,
       .turn = true,
       .stage = Stage::None,
       .failure = ConnectFailure{MeshError::not_connected(),
                                 {{skipped(method::WebRtcDirect{},
                                           "a browser is reachable only over signaling, and "
                                           "this device has no signaling session")}}}},
      {.name = "not locally discovered, no TURN: two skipped entries, RelayRequired",
       .route = SendRoute::BrowserOnly,
       .offerer = true,
       .signaling = true,
       .stage = Stage::None,
       .failure =
           ConnectFailure{MeshError::relay_required(),
                          {{skipped(method::WebRtcDirect{},
                                    "peer not locally discovered and no TURN credentials"),
                            skipped(method::WebRtcRelay{},
                                    "peer not locally discovered and no TURN credentials")}}},
       .warns_no_relay = true},
      {.name = "not locally discovered, no TURN, denied: the denial in both, relay_denied once",
       .route = SendRoute::BrowserOnly,
       .offerer = true,
       .signaling = true,
       .denial = "possession not proven",
       .stage = Stage::None,
       .failure =
           ConnectFailure{
               MeshError::relay_required(),
               {{skipped(method::WebRtcDirect{},
                         "peer not locally discovered and no TURN credentials: relay denied by "
                         "server (possession not proven)"),
                 skipped(method::WebRtcRelay{},
                         "peer not locally discovered and no TURN credentials: relay denied by "
                         "server (possession not proven)",
                         "possession not proven")}}},
       .warns_no_relay = true},
      {.name = "no offerer: the not-available entry, AllMethodsFailed",
       .route = SendRoute::BrowserOnly,
       .signaling = true,
       .turn = true,
       .stage = Stage::None,
       .failure = ConnectFailure{MeshError::all_methods_failed(), {{kUnavailable}}}},
      {.name = "no offerer, local peer without TURN: the relay entry first",
       .route = SendRoute::BrowserOnly,
       .signaling = true,
       .locally_discovered = true,
       .stage = Stage::None,
       .failure =
           ConnectFailure{MeshError::all_methods_failed(),
                          {{skipped(method::WebRtcRelay{}, "no TURN credentials"), kUnavailable}}}},
      {.name = "offerer failing RelayAllocationFailed: record_webrtc_failure's entries",
       .route = SendRoute::BrowserOnly,
       .offerer = true,
       .offer_failure = relay_error,
       .signaling = true,
       .turn = true,
       .stage = Stage::WebRtcOffer,
       .failure =
           ConnectFailure{
               relay_error,
               {{AttemptEntry{method::WebRtcDirect{},
                              outcome::Skipped{"aborted before ICE: " + relay_text, std::nullopt},
                              0},
                 AttemptEntry{method::WebRtcRelay{},
                              outcome::Failed{ErrorCode::ConnectRelayAllocationFailed,
                                              "relay not allocated; " + relay_text},
                              0}}}}},
      {.name = "offerer failing for a local peer without TURN: skipped relay, failed direct",
       .route = SendRoute::BrowserOnly,
       .offerer = true,
       .offer_failure = MeshError::sdp_exchange_failed("timed out waiting for SDP answer"),
       .signaling = true,
       .denial = "quota",
       .locally_discovered = true,
       .stage = Stage::WebRtcOffer,
       .failure =
           ConnectFailure{
               MeshError::sdp_exchange_failed("timed out waiting for SDP answer"),
               {{skipped(method::WebRtcRelay{},
                         "no TURN credentials: relay denied by server (quota)", "quota"),
                 AttemptEntry{
                     method::WebRtcDirect{},
                     outcome::Failed{ErrorCode::ConnectSdpFailed,
                                     "SDP exchange failed: timed out waiting for SDP answer"},
                     0}}}}},
      {.name = "offerer succeeding: a WebRTC stream and no journal",
       .route = SendRoute::BrowserOnly,
       .offerer = true,
       .signaling = true,
       .turn = true,
       .stage = Stage::WebRtcOffer},
  };
}

// Each row gets its own context, clock and record, so nothing carries over. The clock is never
// advanced, which is why every entry written by the strategy itself has duration 0.
TEST(ConnectPeerDecision, EachRowRunsOneStageWithItsJournalAndError) {
  for (const Row& row : decision_rows()) {
    SCOPED_TRACE(row.name);
    asio::io_context context;
    rt::ManualClock clock;
    // The engines keep a reference to this record, so it is declared ahead of them and outlives
    // them.
    Calls calls;
    // Made for every row but handed to the strategy only if the row has an offerer. Without one
    // the stage pointer stays null, which is how a build without WebRTC looks.
    auto offerer = std::make_shared<RecordingOfferer>(calls, context, row.offer_failure);
    ConnectionStages stages;
    if (row.quic_engine) stages.quic = std::make_shared<RecordingQuicStage>(calls);
    if (row.exchange_engine) stages.exchange = std::make_shared<RecordingExchange>(calls);
    if (row.offerer) stages.webrtc = offerer;
    SignalingClient signaling;
    // Set even when the row has no signaling. The denial can reach the strategy only through the
    // client, so it has no effect unless the pointer below is set.
    signaling.set_relay_denial_reason(row.denial);

    ConnectPeerParams params;
    params.device_id = kPeer;
    params.route = row.route;
    if (row.quic_addresses) params.quic_addresses = {socket_address("198.18.0.12", 40000)};
    params.identity_key.fill(1);
    // The pinned key is filled with 2 and the identity key with 1, so the two cannot be mistaken
    // for each other.
    params.pinned_key = PeerKey{};
    params.pinned_key->fill(2);
    params.signaling = row.signaling ? &signaling : nullptr;
    if (row.turn) params.turn_credentials = kTurn;
    params.locally_discovered = row.locally_discovered;

    log::ScopedCapture capture;
    // The result has two layers. The outer one must hold a value before the inner ConnectResult,
    // success or failure, can be looked at.
    auto result = run_to_end(context, connect_peer(params, clock, stages));
    ASSERT_TRUE(result);

    // With no recorded call this reads None, which covers both an effort that stopped early and
    // one that used TCP alone.
    const Stage ran = calls.stages.empty() ? Stage::None : calls.stages.front();
    // TCP leaves no call behind, so a row that expects it expects no engine. The journal
    // comparison further down then tells a TCP stage from no stage at all.
    const Stage expected_engine = row.stage == Stage::Tcp ? Stage::None : row.stage;
    // Checked apart from the first call, because a second engine started after the first one
    // failed would otherwise go unnoticed.
    EXPECT_LE(calls.stages.size(), 1u);
    // One side is made a std::string so that the texts are compared and not the two pointers.
    EXPECT_EQ(stage_name(ran), std::string(stage_name(expected_engine)));
    if (row.failure) {
      ASSERT_FALSE(result->has_value());
      // The debug text is compared so that a mismatch prints both errors in full, with their kind
      // and message.
      EXPECT_EQ(result->error().error.debug(), row.failure->error.debug());
      EXPECT_EQ(result->error().journal, row.failure->journal);
    } else {
      ASSERT_TRUE(result->has_value());
      // A connected peer can be of more than one kind, so the stream alternative is asked for and
      // checked before it is used.
      const auto* stream = std::get_if<connected_peer::Stream>(&**result);
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(peer_connection_transport(stream->connection), PeerTransport::WebRtc);
    }
    const auto warned = capture.find("remote peer unreachable: no relay available");
    EXPECT_EQ(warned.size(), row.warns_no_relay ? 1u : 0u);
    // The emptiness check keeps a missing warning an ordinary failure: the count above does not
    // stop the test, and reading the first line of an empty list would be undefined.
    if (row.warns_no_relay && !warned.empty()) {
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].target, "orb_mesh::connection");
      EXPECT_EQ(warned[0].field("device_id"), proto::uuid_to_string(kPeer));
    }
    // The line must appear exactly when an offer is made. Rows that end for want of a relay, of
    // signaling or of an offerer stop before it.
    EXPECT_EQ(capture.find("starting WebRTC attempt").size(),
              row.stage == Stage::WebRtcOffer ? 1u : 0u);
  }
}

// One set of parameters is changed step by step so that three runs reach three different engines,
// and each engine's record is checked right after its run. All three engines are present
// throughout, so the parameters alone decide.
TEST(ConnectPeerDecision, EnginesAreHandedWhatTheyNeed) {
  asio::io_context context;
  rt::ManualClock clock;
  Calls calls;
  ConnectionStages stages;
  stages.quic = std::make_shared<RecordingQuicStage>(calls);
  stages.exchange = std::make_shared<RecordingExchange>(calls);
  // Left empty, which makes the offerer succeed.
  const std::optional<MeshError> opens;
  stages.webrtc = std::make_shared<RecordingOfferer>(calls, context, opens);
  SignalingClient signaling;

  ConnectPeerParams params;
  params.device_id = kPeer;
  params.route = SendRoute::QuicCapable;
  params.tcp_addresses = {socket_address("198.18.0.12", 40000)};
  // The port differs from the TCP address above, so handing over the wrong list would fail the
  // comparison.
  params.quic_addresses = {socket_address("198.18.0.12", 40001)};
  params.identity_key.fill(7);
  params.pinned_key = PeerKey{};
  params.pinned_key->fill(9);
  params.signaling = &signaling;
  params.turn_credentials = kTurn;
  // Two different sizes, 1,048,576 and 2,097,152, so that swapped values would not compare equal.
  params.socket_buffers = {1 << 20, 1 << 21};

  // Only completion matters here. The recording QUIC stage always answers with a failure, and what
  // counts is what it was given.
  ASSERT_TRUE(run_to_end(context, connect_peer(params, clock, stages)));
  ASSERT_TRUE(calls.quic_params);
  EXPECT_EQ(calls.quic_params->quic_addresses, params.quic_addresses);
  EXPECT_EQ(calls.quic_params->pinned_key, params.pinned_key);
  EXPECT_EQ(calls.quic_params->socket_buffers, params.socket_buffers);

  // With no QUIC address left, the exchange is chosen even though the QUIC engine is still there.
  params.quic_addresses.clear();
  ASSERT_TRUE(run_to_end(context, connect_peer(params, clock, stages)));
  ASSERT_TRUE(calls.exchange);
  EXPECT_EQ(calls.exchange->device_id, kPeer);
  EXPECT_EQ(calls.exchange->turn, kTurn);
  EXPECT_EQ(calls.exchange->signaling, &signaling);
  EXPECT_EQ(calls.exchange->identity_key, params.identity_key);
  EXPECT_EQ(calls.exchange->pinned_key, params.pinned_key);

  params.route = SendRoute::BrowserOnly;
  params.turn_credentials.reset();
  // Needed because the credentials were just removed: a peer that is not locally discovered would
  // end with RelayRequired, and no offer would be made.
  params.locally_discovered = true;
  ASSERT_TRUE(run_to_end(context, connect_peer(params, clock, stages)));
  ASSERT_TRUE(calls.offer);
  EXPECT_EQ(calls.offer->signaling, &signaling);
  EXPECT_EQ(calls.offer->device_id, kPeer);
  // The removed credentials must reach the offerer as absent, not as the ones used in the earlier
  // runs.
  EXPECT_EQ(calls.offer->turn, std::nullopt);
  // The record spans all three runs, so exactly three calls also means that no run went on to a
  // second engine after its first one failed.
  EXPECT_EQ(calls.stages, (std::vector<Stage>{Stage::Quic, Stage::Exchange, Stage::WebRtcOffer}));
}

// An ICE failure with TURN credentials writes a direct and a relay entry, and both must carry the
// time that the offer took.
TEST(ConnectPeerDecision, WebRtcFailureTakesTheAttemptsLengthOnTheClock) {
  // An offerer that takes 1.5 s on the clock before it fails.
  class SlowOfferer final : public WebRtcOfferer {
   public:
    // Takes the manual clock by its own type, since it has to move the time and not just read it.
    explicit SlowOfferer(rt::ManualClock& clock) : clock_(clock) {}
    asio::awaitable<tl::expected<WebRtcChannel, MeshError>> offer_and_connect(
        SignalingClient&, const proto::Uuid&, const std::optional<TurnCredentials>&) override {
      // Time moves inside the offer, so a duration of 1500 ms comes out only if the start was read
      // before the offer and the end after it. A start taken too late would give 0.
      clock_.advance(1500ms);
      co_return tl::unexpected(MeshError::ice_failed("RTC event loop ended before channel opened"));
    }

   private:
    rt::ManualClock& clock_;
  };
  asio::io_context context;
  rt::ManualClock clock;
  ConnectionStages stages;
  stages.webrtc = std::make_shared<SlowOfferer>(clock);
  SignalingClient signaling;
  ConnectPeerParams params;
  params.device_id = kPeer;
  params.route = SendRoute::BrowserOnly;
  params.signaling = &signaling;
  params.turn_credentials = kTurn;
  auto result = run_to_end(context, connect_peer(params, clock, stages));
  // Both layers are checked in one condition: the run has finished, and what it produced is a
  // failure.
  ASSERT_TRUE(result && !result->has_value());
  // Stops the test if an entry is missing, because the next lines index both of them.
  ASSERT_EQ(result->error().journal.entries.size(), 2u);
  EXPECT_EQ(result->error().journal.entries[0].duration_ms, 1500u);
  EXPECT_EQ(result->error().journal.entries[1].duration_ms, 1500u);
}

}  // namespace
}  // namespace orb::mesh::testing
