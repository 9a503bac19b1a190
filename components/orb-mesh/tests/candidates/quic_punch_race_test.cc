// The punch race's task on a manual clock with scripted dials and a scripted trickle:
// when it ends and how, the lines it writes, which outcome wins when several are ready
// in one turn, and what it does when its configuration or a relay permission fails.
#include "orb/mesh/candidates/quic_punch_race.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "orb/log/capture_sink.h"
#include "orb/rt/test_support.h"

namespace orb::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = QuicCandidateKind;
using rt::testing::settle;
using rt::testing::start;

// Runs the real quic_punch_race coroutine on one io_context and replaces what it receives through
// its inputs: the clock, the dials, the trickle source and the relay permission. A test describes
// these in a Script, inputs() turns the script into callables, and run() moves the manual clock
// until the race ends. The checks then read the result, the moment it ended, the list of dials
// started and the captured lines. Scripted times have to fit the step of run(), which sets how
// finely an end can be measured.
Candidate candidate(const std::string& addr, Kind kind = Kind::Host) { return {*socket_address_parse(addr), kind}; }

std::vector<SocketAddress> endpoints(std::initializer_list<const char*> texts) {
  std::vector<SocketAddress> list;
  for (const char* text : texts) list.push_back(*socket_address_parse(text));
  return list;
}

// How a scripted dial to one target ends: after `after`, with a connection or a
// failure; a target missing from the script never answers.
struct ScriptedDial {
  rt::Clock::duration after;
  bool wins = false;
};

// A trickle answer at `at` (from the race's start): a batch, or "no more".
struct ScriptedTrickle {
  rt::Clock::duration at;
  std::optional<std::vector<Candidate>> batch;
};

// The trickle has three states to keep apart. No list means nothing was promised, so the race ends
// with its last failed dial. An empty list is a promise that is not kept, which an idle race waits
// 3 s for. An answer without a batch closes the trickle.
struct Script {
  // Keyed by the target as socket_address_text writes it, without the endpoint, so a target dialed
  // from two endpoints ends alike for both.
  std::map<std::string, ScriptedDial> dials;
  // None: no trickle source at all. Past the last answer the source stays silent.
  std::optional<std::vector<ScriptedTrickle>> trickle;
  // When set, this text is the answer to each permission request, for the first targets and for
  // trickled ones. When empty, the race gets no permit callable.
  std::optional<std::string> permit_refusal;
  // Makes the prepare step fail, before there is a dial function to call.
  bool config_fails = false;
};

class QuicPunchRaceLoop : public ::testing::Test {
 protected:
  // The time is what passed since run() began, not a reading of the clock.
  struct Ended {
    tl::expected<PunchWinner, PunchRaceFailure> result;
    rt::Clock::duration at;
  };

  PunchRaceInputs inputs(const Script& script, std::vector<SocketAddress> locals,
                         std::optional<std::size_t> relayed = std::nullopt) {
    PunchRaceInputs made;
    made.endpoints = std::move(locals);
    made.relayed = relayed;
    made.clock = clock;
    // A local copy of the pointer lets the callables share the list without capturing the fixture.
    auto dialed = this->dialed;
    made.prepare = [script, dialed, clock = clock]() -> tl::expected<PunchDial, QuicError> {
      if (script.config_fails) {
        return tl::make_unexpected(QuicError::with_config(TlsConfigError{TlsConfigErrorKind::LibraryRejected, "no"}));
      }
      // This lambda is a coroutine, so its captures live in the callable and not in the
      // coroutine's frame. The PunchDial has to outlive the dials it started.
      return PunchDial([script, dialed, clock](std::size_t endpoint,
                                               SocketAddress target) -> asio::awaitable<PunchDialResult> {
        const std::string text = socket_address_text(target);
        dialed->push_back(std::to_string(endpoint) + ">" + text);
        auto found = script.dials.find(text);
        if (found == script.dials.end()) {
          // 24 h lies far beyond the minute that run() allows, so this dial stays pending until
          // the race drops it.
          co_await clock->sleep_for(24h);
          co_return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Handshake, "never"));
        }
        co_await clock->sleep_for(found->second.after);
        if (!found->second.wins) co_return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Handshake, "timed out"));
        AuthenticatedQuic won;
        won.peer_key[0] = static_cast<std::uint8_t>(endpoint + 1);
        co_return won;
      });
    };
    if (script.trickle) {
      auto answers = std::make_shared<std::vector<ScriptedTrickle>>(*script.trickle);
      // The position sits behind a shared pointer so that copies of the callable go on through the
      // same answers.
      auto next = std::make_shared<std::size_t>(0);
      // Trickle times count from this call, not from the race's first read, so run() should follow
      // before the clock moves.
      const auto began = clock->now();
      made.trickle = [answers, next, clock = clock, began]() -> asio::awaitable<std::optional<std::vector<Candidate>>> {
        if (*next >= answers->size()) {
          co_await clock->sleep_for(24h);
          co_return std::nullopt;
        }
        // The position moves on before the wait, so an answer whose wait is dropped is not given a
        // second time.
        const auto& answer = (*answers)[(*next)++];
        // An absolute time: an answer set for 2 s comes at 2 s however late the race asks for it.
        co_await clock->sleep_until(began + answer.at);
        co_return answer.batch;
      };
    }
    if (script.permit_refusal) {
      made.permit = [refusal = *script.permit_refusal](std::vector<Candidate>) -> asio::awaitable<std::optional<std::string>> {
        co_return refusal;
      };
    }
    return made;
  }

  // Runs the race, moving the clock 100 ms at a time, until it ends (at most a minute).
  Ended run(std::vector<Candidate> offered, PunchRaceInputs race_inputs) {
    const auto began = clock->now();
    auto outcome = start(context, quic_punch_race(std::move(offered), std::move(race_inputs)));
    // Lets the race go as far as it can before the clock moves, which is how an end at 0 s is
    // seen.
    settle(context);
    while (!outcome->done && clock->now() - began < 60s) {
      // The measured end is a multiple of this step. The scripts use multiples of 100 ms, so the
      // times can be compared exactly; a dial ending at 250 ms would be measured as 300 ms.
      clock->advance(100ms);
      settle(context);
    }
    EXPECT_TRUE(outcome->done);
    if (!outcome->done || !outcome->value) {
      // A race that did not finish is handed back as Running, an end no test here expects, so the
      // caller's own checks fail as well.
      return {tl::make_unexpected(PunchRaceFailure{QuicError::of(QuicErrorKind::Handshake), PunchRaceEnd::Running}), 0s};
    }
    return {std::move(*outcome->value), clock->now() - began};
  }

  // Ends the sleeps still pending after a test and lets their coroutines finish while the context
  // and the clock exist.
  void TearDown() override {
    clock->abort_sleepers();
    settle(context);
  }

  asio::io_context context;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(rt::Clock::time_point{1000s});
  std::shared_ptr<std::vector<std::string>> dialed = std::make_shared<std::vector<std::string>>();
  log::ScopedCapture capture;
};

const auto kOneV4 = endpoints({"198.18.0.2:50000"});
const auto kTwoV4 = endpoints({"198.18.0.2:50000", "198.18.0.3:50000"});
// Used to find the line and also to show its absence. If the race's wording changes, this has to
// change with it, or the check for absence would pass without testing anything.
constexpr const char* kQuiet =
    "a peer promised more candidates and went quiet; not waiting out the punch deadline for an increment that is "
    "not coming";

TEST_F(QuicPunchRaceLoop, EndsWithoutAWinnerAtTheRightMomentWithTheRightLine) {
  struct Case {
    const char* name;
    std::vector<Candidate> offered;
    Script script;
    std::vector<SocketAddress> locals;
    // Worked out from the script. For the batch at 2 s, the dial fails 500 ms later and the 3 s
    // quiet wait starts then, so the race ends at 5500 ms.
    rt::Clock::duration ends_at;
    PunchRaceEnd end;
    std::string error;
    // One line that has to appear; other lines from the same run are not checked.
    std::string line;
  };
  const std::vector<Candidate> three = {candidate("198.19.1.1:40600"), candidate("198.19.1.2:40600"),
                                        candidate("198.19.1.3:40600")};
  std::map<std::string, ScriptedDial> three_fail;
  // With two endpoints this makes 6 dials that fail together at 700 ms, and the race ends in that
  // same step.
  for (const auto& each : three) three_fail[socket_address_text(each.addr)] = {700ms, false};
  const Case cases[] = {
      {"nothing dialable, nothing promised", {candidate("127.0.0.1:5000")}, Script{{}, std::vector<ScriptedTrickle>{{0s, std::nullopt}}, {}, false},
       kOneV4, 0s, PunchRaceEnd::Exhausted, "the peer offered no candidate address worth dialing",
       "peer offered no dialable candidate; nothing was punched"},
      {"nothing offered, the promised increment never comes", {}, Script{{}, std::vector<ScriptedTrickle>{}, {}, false},
       kOneV4, 3s, PunchRaceEnd::WentQuiet, "the peer offered no candidate address worth dialing", kQuiet},
      {"every dial fails, nothing promised", three, Script{three_fail, std::nullopt, {}, false}, kTwoV4, 700ms,
       PunchRaceEnd::Exhausted, "none of the 6 punch attempts completed a QUIC handshake",
       "candidate failed; the others are still running"},
      {"a dial still pending at the deadline", three, Script{{}, std::nullopt, {}, false}, kOneV4, 10s,
       PunchRaceEnd::Deadline, "none of the 3 punch attempts completed a QUIC handshake",
       "no candidate completed a handshake before the deadline"},
      {"a batch at 2 s fails at 2.5 s, then silence", {},
       Script{{{"198.19.1.7:40600", {500ms, false}}}, std::vector<ScriptedTrickle>{{2s, std::vector<Candidate>{candidate("198.19.1.7:40600")}}},
              {}, false},
       kOneV4, 5500ms, PunchRaceEnd::WentQuiet, "none of the 1 punch attempts completed a QUIC handshake", kQuiet},
      {"IPv6 targets, IPv4 endpoints", {candidate("[fd00::9]:5000")}, Script{{}, std::nullopt, {}, false}, kOneV4, 0s,
       PunchRaceEnd::Exhausted, "no local endpoint shares an address family with the peer's candidates",
       "no local endpoint shares an address family with any candidate"},
      {"the configuration cannot be built", three, Script{{}, std::nullopt, {}, true}, kOneV4, 0s,
       PunchRaceEnd::Exhausted, "QUIC configuration is unusable: GnuTLS rejected the TLS configuration: no", "punching every candidate at once"},
  };
  for (const auto& each : cases) {
    capture.clear();
    dialed->clear();
    auto ended = run(each.offered, inputs(each.script, each.locals));
    ASSERT_FALSE(ended.result) << each.name;
    EXPECT_EQ(ended.result.error().error.display(), each.error) << each.name;
    EXPECT_EQ(ended.result.error().end, each.end) << each.name;
    EXPECT_EQ(ended.at, each.ends_at) << each.name;
    EXPECT_FALSE(capture.find(each.line).empty()) << each.name;
    // The opening line is logged even when the configuration fails, so it proves no dial. The
    // empty list shows that none was started.
    if (each.script.config_fails) {
      EXPECT_TRUE(dialed->empty()) << each.name;
    }
  }
  // The quiet wait's line carries its length.
  capture.clear();
  // Nothing offered and an empty trickle list: the race is idle from the start, so the wait is the
  // full 3 s and no pair was tried.
  auto quiet = run({}, inputs(Script{{}, std::vector<ScriptedTrickle>{}, {}, false}, kOneV4));
  auto lines = capture.find(kQuiet);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("quiet_secs"), "3");
  EXPECT_EQ(lines[0].field("tried"), "0");
}

TEST_F(QuicPunchRaceLoop, IncrementsKeepAnIdleRaceWaitingButNeverPastTheDeadline) {
  // A useless increment every 2 s: each restarts the 3 s wait, the deadline ends it. The
  // one at 10 s is ready with the deadline and is read first.
  std::vector<ScriptedTrickle> useless;
  for (auto at : {2s, 4s, 6s, 8s, 10s}) useless.push_back({at, std::vector<Candidate>{candidate("127.0.0.1:1")}});
  auto ended = run({}, inputs(Script{{}, useless, {}, false}, kOneV4));
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error().end, PunchRaceEnd::Deadline);
  EXPECT_EQ(ended.at, 10s);
  EXPECT_EQ(capture.find("a trickled batch added no candidate this punch was not already dialing").size(), 5u);
  // The gaps of 2 s stay below the 3 s wait, so the race does not go quiet on the way to the
  // deadline.
  EXPECT_TRUE(capture.find(kQuiet).empty());
}

TEST_F(QuicPunchRaceLoop, TheFirstOutcomeToEndWinsAndItsKindIsReported) {
  struct Case {
    const char* name;
    std::map<std::string, ScriptedDial> dials;
    // The index of the relayed endpoint among the two locals; 1 is 198.18.0.3.
    std::optional<std::size_t> relayed;
    std::string from;
    std::string addr;
    Kind kind;
    // The kind the peer offered the target with. It differs from the winner's kind when the
    // relayed endpoint wins: Relayed against ServerReflexive.
    std::string target_kind;
    rt::Clock::duration at;
  };
  const std::vector<Candidate> offered = {candidate("198.19.1.1:40600", Kind::ServerReflexive),
                                          candidate("198.19.1.2:40600", Kind::Host)};
  const Case cases[] = {
      {"the later target answers sooner",
       {{"198.19.1.1:40600", {2s, true}}, {"198.19.1.2:40600", {1s, true}}}, std::nullopt, "198.18.0.2:50000",
       "198.19.1.2:40600", Kind::Host, "Host", 1s},
      {"two winners in one turn: the first to end", {{"198.19.1.1:40600", {1s, true}}, {"198.19.1.2:40600", {1s, true}}},
       std::nullopt, "198.18.0.2:50000", "198.19.1.1:40600", Kind::ServerReflexive, "ServerReflexive", 1s},
      {"through the relayed endpoint", {{"198.19.1.2:40600", {300ms, false}}, {"198.19.1.1:40600", {1s, false}}},
       1, "198.18.0.3:50000", "198.19.1.1:40600", Kind::Relayed, "ServerReflexive", 1500ms},
  };
  for (const auto& each : cases) {
    capture.clear();
    auto dials = each.dials;
    // Replaces the row's entry for this target, so the dials from both endpoints connect at 1500
    // ms and the wrapper below decides which of them counts.
    if (each.relayed) dials["198.19.1.1:40600"] = {1500ms, true};
    // The relayed case: both endpoints dial the first target; only the relayed one wins.
    auto made = inputs(Script{dials, std::nullopt, {}, false}, kTwoV4, each.relayed);
    if (each.relayed) {
      auto inner = made.prepare;
      // The script knows targets but not endpoints, so this wrapper turns a connection from the
      // other endpoint into a failure. Endpoint 0 then fails at 1500 ms and endpoint 1 wins in the
      // same step.
      made.prepare = [inner, relayed = *each.relayed]() -> tl::expected<PunchDial, QuicError> {
        auto dial = inner();
        return PunchDial([dial = *dial, relayed](std::size_t endpoint, SocketAddress target) -> asio::awaitable<PunchDialResult> {
          auto result = co_await dial(endpoint, target);
          if (result && endpoint != relayed) co_return tl::make_unexpected(QuicError::with_detail(QuicErrorKind::Handshake, "x"));
          co_return result;
        });
      };
    }
    auto ended = run(offered, std::move(made));
    ASSERT_TRUE(ended.result) << each.name;
    EXPECT_EQ(socket_address_text(ended.result->from), each.from) << each.name;
    EXPECT_EQ(socket_address_text(ended.result->addr), each.addr) << each.name;
    EXPECT_EQ(ended.result->kind, each.kind) << each.name;
    // Set by the endpoint that won, not by how the target was offered.
    EXPECT_EQ(ended.result->via_relay, each.relayed.has_value()) << each.name;
    EXPECT_EQ(ended.at, each.at) << each.name;
    auto won = capture.find("candidate won the punch; closing the rest");
    ASSERT_EQ(won.size(), 1u) << each.name;
    EXPECT_EQ(won[0].field("addr"), each.addr) << each.name;
    EXPECT_EQ(won[0].field("kind"), std::string(quic_candidate_kind_log(each.kind))) << each.name;
    EXPECT_EQ(won[0].field("target_kind"), each.target_kind) << each.name;
    // 2 endpoints by 2 targets. Pairs that failed or were still pending at the win count too.
    EXPECT_EQ(won[0].field("tried"), "4") << each.name;
    EXPECT_EQ(won[0].field("elapsed_ms"), std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(each.at).count()))
        << each.name;
  }
  // Every dial the race left behind was dropped with it.
  settle(context);
  // The clock is shared by all rows, so this also covers the first row's dials, which had 1 s left
  // to sleep when the race was won.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(QuicPunchRaceLoop, AWinnerReadyWithATrickledBatchIsTakenBeforeTheBatch) {
  // The dial and the batch both fall due at 1 s and become ready in one clock step, which forces
  // the race to choose.
  Script script{{{"198.19.1.1:40600", {1s, true}}},
                std::vector<ScriptedTrickle>{{1s, std::vector<Candidate>{candidate("198.19.1.9:40600")}}}, {}, false};
  auto ended = run({candidate("198.19.1.1:40600")}, inputs(script, kOneV4));
  ASSERT_TRUE(ended.result);
  EXPECT_EQ(socket_address_text(ended.result->addr), "198.19.1.1:40600");
  EXPECT_TRUE(capture.find("dialing candidates a peer trickled mid-punch").empty());
  // The batch's target is missing from the list: the race ended without starting a dial to it.
  EXPECT_EQ(*dialed, (std::vector<std::string>{"0>198.19.1.1:40600"}));
}

TEST_F(QuicPunchRaceLoop, TrickledTargetsAreDialedWithinWhatIsLeftOfTheBudget) {
  // 2 endpoints x 20 targets: 32 pairs at first; a later batch adds nothing (cap) and a
  // batch after an all-failed start is dialed.
  std::vector<Candidate> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(candidate("198.19.1." + std::to_string(i) + ":40600"));
  // With no scripted dials nothing answers, so the race lasts until the deadline. The batch at 1 s
  // meets a list that already holds 20 targets, and the answer at 2 s closes the trickle.
  Script script{{}, std::vector<ScriptedTrickle>{{1s, std::vector<Candidate>{candidate("198.19.2.1:40600")}}, {2s, std::nullopt}},
                {}, false};
  auto ended = run(twenty, inputs(script, kTwoV4));
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error().error.display(), "none of the 32 punch attempts completed a QUIC handshake");
  // 20 targets on 2 endpoints would be 40 pairs; the budget stops at 32, and the trickled target
  // adds none.
  EXPECT_EQ(dialed->size(), 32u);
  EXPECT_EQ(capture.find("a trickled batch added no candidate this punch was not already dialing").size(), 1u);

  capture.clear();
  dialed->clear();
  // The first dial fails at 200 ms, but the open trickle keeps the race waiting, so the batch at
  // 500 ms still finds it running. The new target connects 1 s after it is dialed, at 1500 ms.
  Script later{{{"198.19.1.1:40600", {200ms, false}}, {"198.19.1.5:40600", {1s, true}}},
               std::vector<ScriptedTrickle>{{500ms, std::vector<Candidate>{candidate("198.19.1.5:40600", Kind::ServerReflexive),
                                                                         candidate("198.19.1.1:40600")}}},
               std::string("relay refused"), false};
  auto won = run({candidate("198.19.1.1:40600")}, inputs(later, kOneV4));
  ASSERT_TRUE(won.result);
  // The winner was not among the first candidates, so its kind comes from the trickled batch.
  EXPECT_EQ(won.result->kind, Kind::ServerReflexive);
  EXPECT_EQ(won.at, 1500ms);
  auto trickled = capture.find("dialing candidates a peer trickled mid-punch");
  ASSERT_EQ(trickled.size(), 1u);
  EXPECT_EQ(trickled[0].field("added"), "1");
  EXPECT_EQ(trickled[0].field("dialing"), "1");
  EXPECT_EQ(trickled[0].field("already_tried"), "1");
  // A refused permission is logged and dialed through, for the first targets and the trickled ones.
  EXPECT_EQ(capture.find("could not permit the peer on the relay; punching anyway").size(), 1u);
  EXPECT_EQ(capture.find("could not permit a trickled candidate on the relay; dialing anyway").size(), 1u);
}

}  // namespace
}  // namespace orb::mesh
