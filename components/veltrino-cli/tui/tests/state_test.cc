// The state the service's events and snapshots leave, the row texts, the toast's life
// and the run loop's ticks and source choice, all on a manual clock.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "events.h"
#include "keys.h"
#include "orb/proto/share_messages.h"
#include "orb/proto/transfer_records.h"
#include "orb/term/width.h"
#include "rows.h"
#include "run_loop.h"
#include "served_queue.h"

namespace orb::tui {
namespace {

using testing_support::ServedQueue;
using namespace std::chrono_literals;

// Pads n with zeros to the twelve digits of the last group, so uuid(101) ends in 000000000101. A
// negative n would put a minus sign there, the parse would fail and the dereference would be
// undefined.
proto::Uuid uuid(int n) {
  return *proto::uuid_parse(fmt::format("6f1b2c3d-0000-4000-8000-{:012}", n));
}

proto::IpcDevice device(int n) {
  proto::IpcDevice d;
  d.id = uuid(n);
  d.display_name = fmt::format("device {}", n);
  return d;
}

// Transfer ids start above 100 to stay apart from the small numbers used for devices: progress(1,
// kind) belongs to uuid(101).
proto::TransferProgress progress(int n, proto::TransferState::Kind kind) {
  proto::TransferProgress p;
  p.transfer_id = uuid(100 + n);
  p.state.kind = kind;
  p.total_bytes = 100;
  return p;
}

ClientEvent event(proto::IpcEvent e) { return ClientEvent{ClientEvent::Event{std::move(e)}}; }
// Share events arrive wrapped in a module event, so this goes through the same unwrapping as a
// real one.
ClientEvent share(proto::ShareEvent e) { return event(proto::share_event_to_module_event(e)); }

// Member order matters: app is built from queue and clock, and is destroyed before the queue
// closes and joins its thread. Requests get a plain Ok, so none of them can block a test.
struct Fixture {
  ServedQueue queue{[](const proto::IpcRequest&) { return Reply{proto::IpcResponse{proto::ipc_response::Ok{}}}; }};
  std::shared_ptr<client::ManualTuiClock> clock = std::make_shared<client::ManualTuiClock>();
  TuiApp app = tui_app_new(queue.handle(), clock);
};

// The selection follows the device, not the row: when device 1 goes, device 2 moves from row 1 to
// row 0 and stays selected. Finding a known id replaces its entry in place, while a new id adds
// one, so two finds take the list from two to three. Losing the selected device still leaves some
// row selected, and none of this raises a toast.
TEST(TuiEvents, DeviceFoundAndLostKeepTheSelectedDevice) {
  Fixture f;
  f.app.devices = {device(1), device(2), device(3)};
  f.app.devices_view.selected = 1;
  f.app.selected_device_id = uuid(2);
  tui_apply_event(f.app, event(proto::ipc_event::DeviceLost{uuid(1)}));
  EXPECT_EQ(f.app.devices_view.selected, 0u);
  EXPECT_EQ(f.app.selected_device_id, uuid(2));
  auto renamed = device(2);
  renamed.display_name = "renamed";
  tui_apply_event(f.app, event(proto::ipc_event::DeviceFound{renamed}));
  tui_apply_event(f.app, event(proto::ipc_event::DeviceFound{device(4)}));
  ASSERT_EQ(f.app.devices.size(), 3u);
  EXPECT_EQ(f.app.devices[0].display_name, "renamed");
  EXPECT_EQ(f.app.devices_view.selected, 0u);
  tui_apply_event(f.app, event(proto::ipc_event::DeviceLost{uuid(2)}));
  EXPECT_EQ(f.app.devices.size(), 2u);
  EXPECT_TRUE(f.app.devices_view.selected.has_value());
  EXPECT_FALSE(f.app.toast.has_value());
}

// A pairing succeeds only if paired is true and error is empty; the third case sets both and must
// fail.
struct PairingCase {
  const char* name;
  bool paired;
  std::optional<std::string> error;
  const char* toast;
  ToastLevel level;
};

class PairingResult : public testing::TestWithParam<PairingCase> {};

// Two word pop-ups are open for different peers, and the result for peer 7 must close its own and
// leave that of peer 8. This holds for failures as well as for success.
TEST_P(PairingResult, ClosesTheWordsAndToasts) {
  Fixture f;
  f.app.modals.push_back(modal::SasWords{{"a", "b", "c", "d"}, uuid(7)});
  f.app.modals.push_back(modal::SasWords{{"e", "f", "g", "h"}, uuid(8)});
  proto::ipc_event::PinPairingResult result;
  result.peer = device(7);
  result.peer.paired = GetParam().paired;
  result.error = GetParam().error;
  tui_apply_event(f.app, event(result));
  ASSERT_EQ(f.app.modals.size(), 1u);
  EXPECT_EQ(std::get<modal::SasWords>(f.app.modals.front()).peer_device_id, uuid(8));
  ASSERT_TRUE(f.app.toast.has_value());
  EXPECT_EQ(f.app.toast->text, GetParam().toast);
  EXPECT_EQ(f.app.toast->level, GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairingResult,
    testing::Values(PairingCase{"paired", true, std::nullopt, "Paired with device 7", ToastLevel::Success},
                    PairingCase{"not_paired", false, std::nullopt, "Pairing failed", ToastLevel::Error},
                    PairingCase{"error", true, std::string("no"), "Pairing failed", ToastLevel::Error}),
    [](const auto& info) { return std::string(info.param.name); });

// A running state adds the transfer under a placeholder name and asks for no refresh. A final
// state removes it and sets share_refresh_pending, so that the share data gets fetched again.
TEST(TuiEvents, ProgressKeepsRunningTransfersAndAFinalStateRemovesOne) {
  Fixture f;
  tui_apply_event(f.app, share(proto::share_event::TransferProgressed{uuid(101), progress(1, proto::TransferState::Kind::Transferring)}));
  ASSERT_EQ(f.app.transfers.size(), 1u);
  EXPECT_EQ(f.app.transfers.begin()->second.name, "Transferring…");
  EXPECT_FALSE(f.app.share_refresh_pending);
  tui_apply_event(f.app, share(proto::share_event::TransferProgressed{uuid(101), progress(1, proto::TransferState::Kind::Completed)}));
  EXPECT_TRUE(f.app.transfers.empty());
  EXPECT_TRUE(f.app.share_refresh_pending);
}

struct FailedCase {
  const char* name;
  proto::ErrorCode code;
  bool failure_popup;
};

class TransferFailed : public testing::TestWithParam<FailedCase> {};

// One pop-up is left in both cases: a cancelled transfer keeps the old failure, any other error
// replaces it instead of stacking a second. The toast, the removal and the pending refresh happen
// either way.
TEST_P(TransferFailed, ToastsAndOpensOneFailurePopupUnlessCancelled) {
  Fixture f;
  f.app.modals.push_back(modal::Failure{"old", "old body", std::nullopt});
  f.app.transfers[uuid(101)] = ActiveTransfer{"file", progress(1, proto::TransferState::Kind::Transferring)};
  proto::share_event::TransferFailed failed;
  failed.transfer_id = uuid(101);
  failed.record.code = GetParam().code;
  tui_apply_event(f.app, share(failed));
  EXPECT_TRUE(f.app.transfers.empty());
  EXPECT_TRUE(f.app.share_refresh_pending);
  ASSERT_TRUE(f.app.toast.has_value());
  EXPECT_EQ(f.app.toast->level, ToastLevel::Error);
  EXPECT_EQ(f.app.toast->text.rfind("Transfer failed", 0), 0u) << f.app.toast->text;
  ASSERT_EQ(f.app.modals.size(), 1u);
  // Compares two booleans: the old title must survive exactly when no new failure pop-up is
  // expected.
  EXPECT_EQ(std::get<modal::Failure>(f.app.modals.front()).title == "old", !GetParam().failure_popup);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferFailed,
                         testing::Values(FailedCase{"cancelled", proto::ErrorCode::TransferCancelled, false},
                                         FailedCase{"other", proto::ErrorCode::Unknown, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TuiEvents, DisconnectedSetsTheBanner) {
  // The kind of error decides the prefix of the banner: a plain message is shown as it is, while
  // protocol and I/O errors get their own lead-in.
  const std::pair<ClientError, std::string> cases[] = {
      {ClientError::message("connection closed"), "connection closed"},
      {ClientError::protocol("daemon closed connection"),
       "invalid response from daemon: daemon closed connection"},
      {ClientError::io_text("stream did not contain valid UTF-8"),
       "IPC error: stream did not contain valid UTF-8"},
  };
  for (const auto& [reason, banner] : cases) {
    // A new fixture for each reason, so that a banner left by the previous one cannot satisfy the
    // check.
    Fixture f;
    tui_apply_event(f.app, ClientEvent{ClientEvent::Disconnected{reason}});
    EXPECT_EQ(f.app.disconnect_reason, banner);
  }
}

// Three peers cover the rules: 7 is pending and gets a pop-up, 8 is pending but already answered
// and gets none, and 9 is no longer pending, so its pop-up closes. The new pop-up goes in front of
// the Info one in the list, which keeps its place at the back.
TEST(TuiSnapshot, WordsPopupsFollowThePendingListAndAnsweredOnesStayClosed) {
  Fixture f;
  f.app.modals.push_back(modal::Info{"info", {"body"}});
  f.app.modals.push_back(modal::SasWords{{"gone"}, uuid(9)});
  f.app.sas_answered.insert(uuid(8));
  proto::StateSnapshot snapshot;
  snapshot.display_name = "here";
  snapshot.devices = {device(1)};
  snapshot.pending_sas = {proto::IpcPendingSas{uuid(7), {"a", "b"}}, proto::IpcPendingSas{uuid(8), {"c"}}};
  tui_merge_snapshot(f.app, snapshot);
  ASSERT_EQ(f.app.modals.size(), 2u);
  EXPECT_EQ(std::get<modal::SasWords>(f.app.modals.front()).peer_device_id, uuid(7));
  EXPECT_TRUE(std::holds_alternative<modal::Info>(f.app.modals.back()));
  EXPECT_EQ(f.app.display_name, "here");
  EXPECT_EQ(f.app.devices.size(), 1u);
  EXPECT_FALSE(f.app.toast.has_value());
  // Merging the same snapshot again must not open a second pop-up for peer 7.
  tui_merge_snapshot(f.app, snapshot);
  EXPECT_EQ(f.app.modals.size(), 2u);
}

TEST(TuiSnapshot, OnlyRunningTransfersAreListedAndCountedWhenQuitting) {
  using Kind = proto::TransferState::Kind;
  Fixture f;
  // Known before the snapshot, so its name has to survive the merge; transfer 106 is new and gets
  // the placeholder.
  f.app.transfers[uuid(101)] = ActiveTransfer{"kept name", progress(1, Kind::Transferring)};
  proto::ShareSnapshot share_snapshot;
  // Of the six states only Transferring and WaitingForAccept count as running, which leaves 101
  // and 106 and gives the "2 transfers" in the question.
  share_snapshot.active_transfers = {
      progress(1, Kind::Transferring), progress(2, Kind::Completed),
      progress(3, Kind::Failed),       progress(4, Kind::Cancelled),
      progress(5, Kind::Rejected),     progress(6, Kind::WaitingForAccept)};
  proto::StateSnapshot snapshot;
  snapshot.modules = {
      proto::ModuleSnapshot{"share", proto::share_snapshot_to_value(share_snapshot)}};
  tui_merge_snapshot(f.app, snapshot);
  ASSERT_EQ(f.app.transfers.size(), 2u);
  EXPECT_EQ(f.app.transfers.at(uuid(101)).name, "kept name");
  EXPECT_EQ(f.app.transfers.at(uuid(106)).name, "Transferring…");

  // With transfers running, this opens a confirmation and leaves quit_requested false until the
  // user agrees.
  tui_quit_modal(f.app);
  EXPECT_FALSE(f.app.quit_requested);
  ASSERT_EQ(f.app.modals.size(), 1u);
  EXPECT_EQ(std::get<modal::Confirm>(f.app.modals.back()).message,
            "2 transfers in progress. Quit anyway?");

  // Once the service lists only finished ones, quitting asks nothing.
  f.app.modals.clear();
  share_snapshot.active_transfers = {progress(1, Kind::Completed), progress(6, Kind::Failed)};
  snapshot.modules = {
      proto::ModuleSnapshot{"share", proto::share_snapshot_to_value(share_snapshot)}};
  tui_merge_snapshot(f.app, snapshot);
  EXPECT_TRUE(f.app.transfers.empty());
  tui_quit_modal(f.app);
  EXPECT_TRUE(f.app.quit_requested);
  EXPECT_TRUE(f.app.modals.empty());
}

// The limit is inclusive: at exactly four seconds the toast is still there, and one millisecond
// later it is gone.
TEST(TuiToast, LivesFourSecondsOnTheClock) {
  Fixture f;
  tui_set_toast(f.app, ToastLevel::Info, "hello");
  f.clock->advance(4s);
  tui_expire_toast(f.app);
  EXPECT_TRUE(f.app.toast.has_value());
  f.clock->advance(1ms);
  tui_expire_toast(f.app);
  EXPECT_FALSE(f.app.toast.has_value());
}

// The first tick is due at once. After a pause of 10.01 s some forty periods have passed, yet one
// take() settles them all, and the next tick lands on the original 250 ms grid at 10.25 s, not 250
// ms after the late one.
TEST(TuiTicker, ALongHandlerCausesOneTickNotABurst) {
  const TuiClock::time_point start{};
  Ticker tick(start, 250ms);
  EXPECT_TRUE(tick.due(start));
  tick.take(start);
  EXPECT_EQ(tick.next(), start + 250ms);
  EXPECT_FALSE(tick.due(start + 249ms));
  const auto late = start + 10s + 10ms;
  EXPECT_TRUE(tick.due(late));
  tick.take(late);
  EXPECT_FALSE(tick.due(late));
  EXPECT_EQ(tick.next(), start + 10s + 250ms);
}

// The flags stand for Terminal, Client, Draw and Poll in that order. The search begins at start
// and wraps: with only Client ready and start 2, it looks at 2, 3, 0 and then finds 1. Moving the
// start keeps a busy source from starving the others.
TEST(TuiChooseSource, ScansFromTheStartRoundTheFour) {
  struct Case {
    std::array<bool, 4> ready;
    std::size_t start;
    std::optional<Source> want;
  };
  const std::vector<Case> cases{
      {{false, false, false, false}, 0, std::nullopt},
      {{true, true, true, true}, 0, Source::Terminal},
      {{true, true, true, true}, 2, Source::Draw},
      {{true, false, false, false}, 3, Source::Terminal},
      {{false, true, false, true}, 2, Source::Poll},
      {{false, true, false, false}, 2, Source::Client},
  };
  for (const auto& c : cases) EXPECT_EQ(tui_choose_source(c.ready, c.start), c.want) << c.start;
}

TEST(TuiRows, Texts) {
  struct Case {
    std::function<std::string()> got;
    std::string want;
  };
  // Time left is the remaining bytes divided by the speed, so 3599 bytes at 1 byte per second give
  // 59:59. With no speed or nothing left there is no estimate, and a dash is shown.
  const auto left = [](std::uint64_t done, std::uint64_t total, std::uint64_t speed) {
    proto::TransferProgress p;
    p.bytes_transferred = done;
    p.total_bytes = total;
    p.speed_bps = speed;
    return tui_format_time_left(p);
  };
  // Truncation counts columns and includes the ellipsis: two wide characters take four columns and
  // the ellipsis the fifth. A width of 0 gives an empty string, without an ellipsis.
  const std::vector<Case> cases{
      {[] { return tui_truncate("hello", 5); }, "hello"},
      {[] { return tui_truncate("hello world", 6); }, "hello…"},
      {[] { return tui_truncate("日本語テキスト", 5); }, "日本…"},
      {[] { return tui_truncate("abc", 0); }, ""},
      {[] { return tui_format_size(1023); }, "1023 B"},
      {[] { return tui_format_size(1024); }, "1.0 KB"},
      {[] { return tui_format_size(1048576); }, "1.0 MB"},
      {[] { return tui_format_speed(1536); }, "1.5 KB/s"},
      {[&] { return left(0, 3599, 1); }, "59:59"},
      {[&] { return left(0, 3600, 1); }, "1:00:00"},
      {[&] { return left(0, 100, 0); }, "—"},
      {[&] { return left(100, 100, 5); }, "—"},
      {[] { return tui_badge_label("local", Language::English).text; }, "LAN"},
      {[] { return tui_display_file_name(".veltrino-clipboard"); }, "Text"},
      {[] { return tui_display_file_name(".slatebox"); }, "Paste"},
      {[] { return tui_display_file_name("a.txt"); }, "a.txt"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got(), cases[i].want) << i;
}

// The bar gets the width less 34 columns, held between 8 and 48: 60 gives 26, 42 gives exactly 8,
// 10 is raised to 8 and 200 is cut to 48. The percentage comes from bytes_confirmed, 50 of 100
// here.
TEST(TuiRows, ProgressBarCellsStayBetweenEightAndFortyEight) {
  proto::TransferProgress p;
  p.total_bytes = 100;
  p.bytes_confirmed = 50;
  for (const auto& [width, cells] : std::vector<std::pair<std::size_t, std::size_t>>{{10, 8}, {42, 8}, {60, 26}, {200, 48}}) {
    const Line line = tui_draw_progress_bar(p, width);
    // Stops the test if spans are missing, because the next lines index the second and third.
    ASSERT_GE(line.spans.size(), 3u);
    EXPECT_EQ(term::text_width(line.spans[1].text), cells) << width;
    EXPECT_EQ(line.spans[2].text, "  50%");
  }
}

}  // namespace
}  // namespace orb::tui
