// The keys outside pop-ups: tab switching, moving the selection, what opens which
// pop-up and when quitting asks first. No key here sends a request.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "keys.h"
#include "served_queue.h"

namespace orb::tui {
namespace {

using term::char_key;
using term::key;
using term::KeyCode;
using term::KeyEvent;
using testing_support::ServedQueue;

// Pads the number with zeros to the twelve digits of the last group, so 101 ends in 000000000101.
// The parse result is dereferenced unchecked, so `n` must be non-negative.
proto::Uuid uuid(int n) { return *proto::uuid_parse(fmt::format("6f1b2c3d-0000-4000-8000-{:012}", n)); }

// The kinds of pop-up a case can expect. Quitting has its own value although it is a Confirm
// pop-up like the others.
enum class Opens { Nothing, Help, Quit, Input, Confirm };

// One scenario: the starting tab and lists, the keys pressed, then the expected state. The cases
// fill the fields by position, so a new field belongs at the end with a default, as `quit` and
// `toast` have.
struct KeyCase {
  const char* name;
  Tab tab;
  std::size_t devices;
  std::size_t transfers;
  std::optional<std::size_t> selected;  // in the tab's list
  std::vector<KeyEvent> keys;
  Tab want_tab;
  // Compared only when the keys end on the Devices or Transfers tab.
  std::optional<std::size_t> want_selected;
  Opens opens;
  bool quit = false;
  // Null means that no toast may appear, not that the toast goes unchecked.
  const char* toast = nullptr;
};

// Looks at the front pop-up only and tells the quit question from other confirmations by its
// action. A pop-up of another type reads as Nothing.
Opens opened(const TuiApp& app) {
  if (app.modals.empty()) return Opens::Nothing;
  const Modal& m = app.modals.front();
  if (std::holds_alternative<modal::Help>(m)) return Opens::Help;
  if (const auto* c = std::get_if<modal::Confirm>(&m))
    return c->action.kind == ConfirmAction::Kind::Quit ? Opens::Quit : Opens::Confirm;
  if (std::holds_alternative<modal::Input>(m)) return Opens::Input;
  return Opens::Nothing;
}

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, TabSelectionPopUpAndQuit) {
  const KeyCase& c = GetParam();
  // Would answer any request with Ok, so a key that did send one would show up in the last check
  // rather than as a failed call.
  ServedQueue queue([](const proto::IpcRequest&) { return Reply{proto::IpcResponse{proto::ipc_response::Ok{}}}; });
  TuiApp app = tui_app_new(queue.handle(), std::make_shared<client::ManualTuiClock>());
  app.tab = c.tab;
  for (std::size_t i = 0; i < c.devices; ++i) {
    proto::IpcDevice d;
    d.id = uuid(static_cast<int>(i));
    d.display_name = fmt::format("device {}", i);
    app.devices.push_back(d);
  }
  for (std::size_t i = 0; i < c.transfers; ++i) {
    ActiveTransfer t;
    t.name = "file";
    // Ids start at 100 to stay apart from those of the devices, which start at 0.
    t.progress.transfer_id = uuid(100 + static_cast<int>(i));
    app.transfers[t.progress.transfer_id] = t;
  }
  (c.tab == Tab::Transfers ? app.transfers_view : app.devices_view).selected = c.selected;
  // Keys go straight to this handler even if an earlier one opened a pop-up; the choice between it
  // and the modal handler belongs to the run loop.
  for (const auto& k : c.keys) tui_handle_key(app, k);
  EXPECT_EQ(app.tab, c.want_tab);
  // The list is picked by the tab reached after the keys, not by the one the case started on.
  const ListView& view = app.tab == Tab::Transfers ? app.transfers_view : app.devices_view;
  if (app.tab == Tab::Devices || app.tab == Tab::Transfers) {
    EXPECT_EQ(view.selected, c.want_selected);
  }
  EXPECT_EQ(opened(app), c.opens);
  EXPECT_EQ(app.quit_requested, c.quit);
  if (c.toast == nullptr) {
    // The streamed text is evaluated only when the expectation fails, which is when a toast exists
    // to be read.
    EXPECT_FALSE(app.toast.has_value()) << app.toast->text;
  } else {
    // Stops the test here if there is no toast, because the next line dereferences it.
    ASSERT_TRUE(app.toast.has_value());
    EXPECT_EQ(app.toast->text, c.toast);
  }
  EXPECT_TRUE(queue.sent_json().empty());
}

const KeyEvent kDown = key(KeyCode::Down);
const KeyEvent kUp = key(KeyCode::Up);

// With no selection, Down counts from row 0 and so lands on 1; the cancel case relies on this to
// pick the second of two transfers before `c` asks. The two history cases differ only in the `l`
// pressed first: without it `x` does nothing, after it `x` asks for confirmation. The last
// argument turns each case name into the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    testing::Values(
        KeyCase{"digit_picks_tab", Tab::Devices, 0, 0, std::nullopt, {char_key('4')}, Tab::Account, std::nullopt, Opens::Nothing},
        KeyCase{"tab_wraps_forward", Tab::Settings, 0, 0, std::nullopt, {key(KeyCode::Tab)}, Tab::Devices, std::nullopt, Opens::Nothing},
        KeyCase{"backtab_wraps_back", Tab::Devices, 0, 0, std::nullopt, {key(KeyCode::BackTab)}, Tab::Settings, std::nullopt, Opens::Nothing},
        KeyCase{"down_from_none_takes_the_second_row", Tab::Devices, 3, 0, std::nullopt, {kDown}, Tab::Devices, 1, Opens::Nothing},
        KeyCase{"down_stops_at_the_last", Tab::Devices, 3, 0, 2, {kDown, char_key('j')}, Tab::Devices, 2, Opens::Nothing},
        KeyCase{"up_stops_at_the_first", Tab::Devices, 3, 0, 1, {kUp, char_key('k'), kUp}, Tab::Devices, 0, Opens::Nothing},
        KeyCase{"end_and_home", Tab::Devices, 5, 0, 1, {char_key('G')}, Tab::Devices, 4, Opens::Nothing},
        KeyCase{"home", Tab::Devices, 5, 0, 3, {key(KeyCode::Home)}, Tab::Devices, 0, Opens::Nothing},
        KeyCase{"empty_list_moves_nowhere", Tab::Devices, 0, 0, std::nullopt, {kDown}, Tab::Devices, std::nullopt, Opens::Nothing},
        KeyCase{"help", Tab::Devices, 0, 0, std::nullopt, {char_key('?')}, Tab::Devices, std::nullopt, Opens::Help},
        KeyCase{"quit_without_transfers", Tab::Devices, 0, 0, std::nullopt, {char_key('q')}, Tab::Devices, std::nullopt, Opens::Nothing, true},
        KeyCase{"ctrl_c_quits", Tab::Settings, 0, 0, std::nullopt, {char_key('c', term::modifier::kControl)}, Tab::Settings, std::nullopt, Opens::Nothing, true},
        KeyCase{"quit_with_transfers_asks", Tab::Devices, 0, 2, std::nullopt, {char_key('q')}, Tab::Devices, std::nullopt, Opens::Quit},
        KeyCase{"send_without_selection", Tab::Devices, 2, 0, std::nullopt, {char_key('s')}, Tab::Devices, std::nullopt, Opens::Nothing, false, "No device selected"},
        KeyCase{"send_to_the_selected", Tab::Devices, 2, 0, 1, {key(KeyCode::Enter)}, Tab::Devices, 1, Opens::Input},
        KeyCase{"text_to_the_selected", Tab::Devices, 2, 0, 0, {char_key('t')}, Tab::Devices, 0, Opens::Input},
        KeyCase{"join_pin", Tab::Devices, 0, 0, std::nullopt, {char_key('P')}, Tab::Devices, std::nullopt, Opens::Input},
        KeyCase{"cancel_needs_a_selected_transfer", Tab::Transfers, 0, 2, std::nullopt, {char_key('c')}, Tab::Transfers, std::nullopt, Opens::Nothing},
        KeyCase{"cancel_the_selected_transfer", Tab::Transfers, 0, 2, std::nullopt, {kDown, char_key('c')}, Tab::Transfers, 1, Opens::Confirm},
        KeyCase{"clear_history_only_on_history", Tab::Transfers, 0, 0, std::nullopt, {char_key('x')}, Tab::Transfers, std::nullopt, Opens::Nothing},
        KeyCase{"clear_history", Tab::Transfers, 0, 0, std::nullopt, {char_key('l'), char_key('x')}, Tab::Transfers, std::nullopt, Opens::Confirm}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orb::tui
