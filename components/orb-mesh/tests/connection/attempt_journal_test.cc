// The entries connection attempts leave in a journal: both WebRTC failure writers, the
// skipped entries of a WebRTC attempt without TURN credentials, the candidate
// exchange's summary entry and the texts they are built from.
#include <gtest/gtest.h>

#include "orb/mesh/connection/attempt_journal.h"
#include "orb/proto/error_code.h"

namespace orb::mesh {
namespace {

using proto::AttemptEntry;
using proto::AttemptJournal;
using proto::ErrorCode;
namespace method = proto::attempt_method;
namespace outcome = proto::attempt_outcome;

AttemptEntry direct_failed(ErrorCode code, std::string detail, std::uint64_t ms) {
  return {method::WebRtcDirect{}, outcome::Failed{code, std::move(detail)}, ms};
}
AttemptEntry relay_failed(ErrorCode code, std::string detail, std::uint64_t ms) {
  return {method::WebRtcRelay{}, outcome::Failed{code, std::move(detail)}, ms};
}
// A direct entry never carries a denial of its own: the second field of Skipped stays empty here,
// and a denial can show only inside the reason text. The relay helper below takes it as a separate
// argument.
AttemptEntry direct_skipped(std::string reason, std::uint64_t ms = 0) {
  return {method::WebRtcDirect{}, outcome::Skipped{std::move(reason), std::nullopt}, ms};
}
// The duration is fixed at 0 because a relay skipped for want of credentials is never tried, even
// when the direct attempt beside it took 700 ms.
AttemptEntry relay_skipped(std::string reason, std::optional<std::string> denied) {
  return {method::WebRtcRelay{}, outcome::Skipped{std::move(reason), std::move(denied)}, 0};
}

// The detail is appended only when it is present, and presence is what counts, not length.
TEST(AttemptJournal, ErrorTextWithDetail) {
  EXPECT_EQ(error_text_with_detail("no TURN credentials", std::nullopt), "no TURN credentials");
  EXPECT_EQ(error_text_with_detail("no TURN credentials", "quota exceeded"),
            "no TURN credentials: relay denied by server (quota exceeded)");
  // An empty detail is still a denial: "m" becomes "m: relay denied by server ()", with nothing
  // between the parentheses, and does not fall back to the bare "m".
  EXPECT_EQ(error_text_with_detail("m", std::string()), "m: relay denied by server ()");
}

// Durations are cut down to whole milliseconds, not rounded, and a negative span becomes 0.
// Without that floor, -3 ms put into the unsigned result would turn into a huge number.
TEST(AttemptJournal, DurationIsWholeMillisecondsFromTheStart) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds elapsed;
    std::uint64_t ms;
  };
  // Both sides of the cut are covered: 999,999 ns gives 0, 1,500,000 ns gives 1, and 8 s plus
  // 999,999 ns stays at 8000.
  for (const auto& c : {Case{nanoseconds(0), 0}, Case{nanoseconds(999'999), 0},
                        Case{nanoseconds(1'500'000), 1}, Case{std::chrono::seconds(5), 5000},
                        Case{std::chrono::seconds(8) + nanoseconds(999'999), 8000},
                        Case{nanoseconds(-3'000'000), 0}}) {
    EXPECT_EQ(attempt_duration_ms(c.elapsed), c.ms) << c.elapsed.count();
  }
}

// The kind of error decides the shape of the entries. A relay allocation failure means ICE never
// began, so direct is skipped and only the relay failed; any other error here marks direct as
// failed. The relay entry is written only when the attempt had TURN credentials.
TEST(AttemptJournal, FailedWebRtcAttempt) {
  const auto relay_error = MeshError::relay_allocation_failed("TURN allocate failed (error 486)");
  const auto ice_error = MeshError::ice_failed("data channel did not open within 30s");
  struct Case {
    const char* name;
    MeshError error;
    bool had_turn;
    std::vector<AttemptEntry> entries;
  };
  // All rows share a duration of 1200 ms, and where two entries are written both carry it, since
  // they describe one attempt. The relay text opens with "relay not allocated" or "relay
  // allocated", so a reader of the journal can tell how far the relay got.
  const Case cases[] = {
      {"relay allocation failed, with TURN: skipped direct, failed relay",
       relay_error,
       true,
       {direct_skipped(
            "aborted before ICE: relay allocation failed: TURN allocate failed (error 486)", 1200),
        relay_failed(
            ErrorCode::ConnectRelayAllocationFailed,
            "relay not allocated; relay allocation failed: TURN allocate failed (error 486)",
            1200)}},
      {"relay allocation failed, without TURN: the skipped direct entry alone",
       relay_error,
       false,
       {direct_skipped(
           "aborted before ICE: relay allocation failed: TURN allocate failed (error 486)", 1200)}},
      {"ICE failed, with TURN: both failed, the relay was allocated",
       ice_error,
       true,
       {direct_failed(ErrorCode::ConnectIceFailed,
                      "ICE/channel establishment failed: data channel did not open within 30s",
                      1200),
        relay_failed(ErrorCode::ConnectIceFailed,
                     "relay allocated; ICE/channel establishment failed: data channel did not open "
                     "within 30s",
                     1200)}},
      {"ICE failed, without TURN: exactly one entry",
       ice_error,
       false,
       {direct_failed(ErrorCode::ConnectIceFailed,
                      "ICE/channel establishment failed: data channel did not open within 30s",
                      1200)}},
      {"signaling error, with TURN",
       MeshError::not_connected(),
       true,
       {direct_failed(ErrorCode::ConnectSignalingLost, "not connected to signaling server", 1200),
        relay_failed(ErrorCode::ConnectSignalingLost,
                     "relay allocated; not connected to signaling server", 1200)}},
  };
  for (const auto& c : cases) {
    // The journal starts with an entry from an earlier stage, because the writer must append to
    // what is there and neither replace nor reorder it.
    AttemptJournal journal{{direct_skipped("earlier entry")}};
    record_webrtc_failure(journal, c.error, c.had_turn, 1200);
    std::vector<AttemptEntry> expected{direct_skipped("earlier entry")};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(journal.entries, expected) << c.name;
  }
}

// The incoming side gets a fresh journal back instead of adding to one. Without credentials the
// skipped relay entry comes first and the failed direct entry second, the reverse of the order
// used when both were tried.
TEST(AttemptJournal, FailedIncomingWebRtcTransfer) {
  const auto ice_error = MeshError::ice_failed("RTC event loop ended before channel opened");
  // The expected entries are built from the error's own display text, so they follow its wording;
  // the relay entry only puts "relay allocated; " in front of it.
  const std::string ice_text = ice_error.display();
  struct Case {
    const char* name;
    MeshError error;
    bool had_turn;
    std::optional<std::string> denial;
    std::vector<AttemptEntry> entries;
  };
  // A denial matters only when credentials are missing. With "not proven" and no credentials it
  // appears twice, in the reason and in the denial field; with credentials the same denial leaves
  // no trace.
  const Case cases[] = {
      {"without credentials or denial: the bare reason and no relay_denied",
       ice_error,
       false,
       std::nullopt,
       {relay_skipped("no TURN credentials", std::nullopt),
        direct_failed(ErrorCode::ConnectIceFailed, ice_text, 700)}},
      {"without credentials, denied: the reason and relay_denied name the denial",
       ice_error,
       false,
       "not proven",
       {relay_skipped("no TURN credentials: relay denied by server (not proven)", "not proven"),
        direct_failed(ErrorCode::ConnectIceFailed, ice_text, 700)}},
      {"with credentials the denial is not used",
       ice_error,
       true,
       "not proven",
       {direct_failed(ErrorCode::ConnectIceFailed, ice_text, 700),
        relay_failed(ErrorCode::ConnectIceFailed, "relay allocated; " + ice_text, 700)}},
      {"relay permission refused, with credentials",
       MeshError::relay_allocation_failed("TURN permission: x"),
       true,
       std::nullopt,
       {direct_skipped("aborted before ICE: relay allocation failed: TURN permission: x", 700),
        relay_failed(ErrorCode::ConnectRelayAllocationFailed,
                     "relay not allocated; relay allocation failed: TURN permission: x", 700)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incoming_webrtc_failure_journal(c.error, c.had_turn, c.denial, 700).entries,
              c.entries)
        << c.name;
  }
}

// Missing credentials cost a locally discovered peer just the relay, so direct stays open and gets
// no entry yet. For a remote peer both are ruled out, and direct is listed before relay.
TEST(AttemptJournal, WebRtcWithoutTurnCredentials) {
  struct Case {
    const char* name;
    bool locally_discovered;
    std::optional<std::string> denial;
    std::vector<AttemptEntry> entries;
  };
  // When a remote peer is denied, both entries carry the same long reason, but the denial field is
  // filled on the relay entry alone.
  const Case cases[] = {
      {"local peer loses only the relay",
       true,
       std::nullopt,
       {relay_skipped("no TURN credentials", std::nullopt)}},
      {"local peer, denied",
       true,
       "quota",
       {relay_skipped("no TURN credentials: relay denied by server (quota)", "quota")}},
      {"remote peer loses both",
       false,
       std::nullopt,
       {direct_skipped("peer not locally discovered and no TURN credentials"),
        relay_skipped("peer not locally discovered and no TURN credentials", std::nullopt)}},
      {"remote peer, denied: only the relay entry carries relay_denied",
       false,
       "quota",
       {direct_skipped(
            "peer not locally discovered and no TURN credentials: relay denied by server (quota)"),
        relay_skipped(
            "peer not locally discovered and no TURN credentials: relay denied by server (quota)",
            "quota")}},
  };
  for (const auto& c : cases) {
    // A new journal for each case keeps entries from one case out of the comparison in the next.
    AttemptJournal journal;
    record_missing_turn(journal, c.locally_discovered, c.denial);
    EXPECT_EQ(journal.entries, c.entries) << c.name;
  }
}

// The exchange tries many addresses but leaves one summary entry, whose address is the text
// "(exchanged candidates)". The message "punch race lost" ends up both in the returned error and
// in that entry's outcome.
TEST(AttemptJournal, ExchangedCandidatesSummaryEndsInQuicFailed) {
  AttemptJournal journal{{AttemptEntry{method::Quic{"198.18.0.12:5000"},
                                       outcome::Failed{ErrorCode::ConnectQuicFailed, "x"}, 40}}};
  const auto failure = push_exchanged_candidates_entry(
      journal, "punch race lost", outcome::Failed{ErrorCode::ConnectQuicFailed, "punch race lost"},
      8000);
  EXPECT_EQ(failure.error, MeshError::quic_failed("punch race lost"));
  ASSERT_EQ(failure.journal.entries.size(), 2u);
  // The caller's journal is read again after the call, so the earlier entry has to be present both
  // there and at the front of the returned journal.
  EXPECT_EQ(failure.journal.entries[0], journal.entries[0]);
  EXPECT_EQ(failure.journal.entries[1],
            (AttemptEntry{method::Quic{"(exchanged candidates)"},
                          outcome::Failed{ErrorCode::ConnectQuicFailed, "punch race lost"}, 8000}));
}

// These entries stand for methods that were never started, so they are skipped with duration 0.
// The failed TCP entry at the end is the exception, with its own error code and the 3 ms it was
// given.
TEST(AttemptJournal, FixedEntries) {
  EXPECT_EQ(tcp_no_address_entry(),
            (AttemptEntry{method::TcpDirect{"(none)"},
                          outcome::Skipped{"no candidate addresses to try", std::nullopt}, 0}));
  EXPECT_EQ(browser_without_signaling_entry(),
            direct_skipped("a browser is reachable only over signaling, and this device has no "
                           "signaling session"));
  EXPECT_EQ(webrtc_unavailable_entry(), direct_skipped("WebRTC is not available in this build"));
  // An IPv6 address must be bracketed in the entry, giving "[fd00::12]:40000"; without brackets
  // the port would run into the address.
  const SocketAddress v6{boost::asio::ip::make_address("fd00::12"), 40000, 0};
  EXPECT_EQ(tcp_failed_entry(v6, MeshError::tcp_failed("Connection refused"), 3),
            (AttemptEntry{method::TcpDirect{"[fd00::12]:40000"},
                          outcome::Failed{ErrorCode::ConnectTcpFailed,
                                          "TCP connect failed: Connection refused"},
                          3}));
}

}  // namespace
}  // namespace orb::mesh
