/*
 * Checks how a ready update shows up in the tray menu, with an in-memory menu in place of a real
 * one. A registry holds the updater; updater_tray_hook() ties a menu and a position to it, and
 * set_update_tray_item() adds or relabels the item for a version. The two may come in either
 * order, and the tests cover both. ListMenu fails a step on request, so the tests can compare the
 * menu before and after a failure and read the captured log.
 */
#include "orb/gui/updater/update_tray_item.h"

#include <gtest/gtest.h>

#include "orb/log/capture_sink.h"

namespace orb::gui::updater {
namespace {

// A menu as a list of entries ("title", "-", "visibility", "-", "open", "-", "quit"),
// whose steps can be told to fail.
class ListMenu final : public UpdateMenu {
 public:
  struct Entry {
    std::string id;
    std::string text;
  };
  ListMenu() {
    // Separators all carry the id "-", and an entry's text starts out equal to its id.
    for (const char* id : {"title", "-", "visibility", "-", "open", "-", "quit"}) {
      entries.push_back(std::make_shared<Entry>(Entry{id, id}));
    }
  }

  tl::expected<ItemHandle, std::string> create_item(const std::string& id, const std::string& text,
                                                    bool enabled) override {
    EXPECT_TRUE(enabled);
    if (fail_step == "create item") return tl::unexpected(std::string("no item"));
    return std::make_shared<Entry>(Entry{id, text});
  }
  tl::expected<ItemHandle, std::string> create_separator() override {
    if (fail_step == "create separator") return tl::unexpected(std::string("no separator"));
    return std::make_shared<Entry>(Entry{"-", ""});
  }
  // Counts the call before it may fail, because the two insert failures are told apart by order:
  // the first insert is taken to be the item and the second its separator. The position must not
  // be beyond the end of the list; inserting at 4 pushes "open" and what follows it down.
  tl::expected<void, std::string> insert(const ItemHandle& item, std::size_t position) override {
    ++inserts;
    if (fail_step == "insert item" && inserts == 1) return tl::unexpected(std::string("item insert failed"));
    if (fail_step == "insert separator" && inserts == 2) return tl::unexpected(std::string("separator insert failed"));
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position), std::static_pointer_cast<Entry>(item));
    return {};
  }
  tl::expected<void, std::string> remove(const ItemHandle& item) override {
    // Compares pointers and not ids, so taking out one separator leaves the other "-" entries
    // alone.
    std::erase(entries, std::static_pointer_cast<Entry>(item));
    return {};
  }
  tl::expected<void, std::string> set_text(const ItemHandle& item, const std::string& text) override {
    if (fail_step == "relabel") return tl::unexpected(std::string("relabel failed"));
    // The menu and the handle share one Entry, so the new text shows in the list while the item
    // keeps its place.
    std::static_pointer_cast<Entry>(item)->text = text;
    return {};
  }

  // Gives ids, except for the update item, which gives its label; one comparison then checks
  // order, separators and label together.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry->id == "update_restart" ? entry->text : entry->id);
    return out;
  }

  std::vector<std::shared_ptr<Entry>> entries;
  std::string fail_step;
  int inserts = 0;
};

// Only the label hook matters to these tests: "0.1.6" becomes "Restart to update (v0.1.6)". The
// other two answer false and success.
UpdaterHooks labelling_hooks() {
  return {[] { return false; }, [] { return tl::expected<void, std::string>(); },
          [](std::string_view version) { return "Restart to update (v" + std::string(version) + ")"; }};
}

// Puts a ready update straight into the updater's shared slot, with an empty string as its
// payload. The lock is a temporary that ends with the statement, so the calls that follow can take
// it again.
void make_ready(AppUpdater& updater, const std::string& version) {
  UpdateRelease release;
  release.version = version;
  **updater.ready.lock() = ReadyUpdate{release, std::make_shared<const std::string>()};
}

// The expected menu with the item at index 4 and its own separator at index 5: nine entries
// against the seven of kWithout.
const std::vector<std::string> kWithItem(const std::string& label) {
  return {"title", "-", "visibility", "-", label, "-", "open", "-", "quit"};
}
const std::vector<std::string> kWithout = {"title", "-", "visibility", "-", "open", "-", "quit"};

TEST(UpdateTrayItem, TheItemGoesInAtFourWithASeparatorAndIsRelabelled) {
  UpdaterRegistry registry;
  register_app_updater(registry, labelling_hooks());
  auto& updater = *registry.find();
  auto menu = std::make_shared<ListMenu>();
  updater_tray_hook(registry, menu, 4);
  EXPECT_EQ(menu->shown(), kWithout) << "nothing ready: nothing added";
  make_ready(updater, "0.1.6");
  set_update_tray_item(updater, "0.1.6");
  EXPECT_EQ(menu->shown(), kWithItem("Restart to update (v0.1.6)"));
  EXPECT_EQ(menu->entries[4]->id, "update_restart");
  make_ready(updater, "0.1.7");
  set_update_tray_item(updater, "0.1.7");
  EXPECT_EQ(menu->shown(), kWithItem("Restart to update (v0.1.7)")) << "relabelled, not added twice";
}

TEST(UpdateTrayItem, AnUpdateReadyBeforeTheTrayIsAddedByTheHook) {
  UpdaterRegistry registry;
  register_app_updater(registry, labelling_hooks());
  auto& updater = *registry.find();
  make_ready(updater, "0.1.6");
  // Capturing starts just before the call, so the empty event list speaks for that call alone.
  log::ScopedCapture capture;
  set_update_tray_item(updater, "0.1.6");  // no menu yet: nothing, silently
  EXPECT_TRUE(capture.events().empty());
  auto menu = std::make_shared<ListMenu>();
  // The earlier call had no menu to work on, so the hook itself has to find the ready update and
  // add the item.
  updater_tray_hook(registry, menu, 4);
  EXPECT_EQ(menu->shown(), kWithItem("Restart to update (v0.1.6)"));
}

// A failed step leaves the menu as it was (an item without its separator comes out
// again), logs one warning, and the next ready update tries again.
TEST(UpdateTrayItem, AFailedStepLeavesTheMenuAsItWasAndTheNextTryAddsIt) {
  for (const std::string step : {"create item", "create separator", "insert item", "insert separator"}) {
    SCOPED_TRACE(step);
    UpdaterRegistry registry;
    register_app_updater(registry, labelling_hooks());
    auto& updater = *registry.find();
    auto menu = std::make_shared<ListMenu>();
    updater_tray_hook(registry, menu, 4);
    // Set only after the hook has run. Nothing is ready at that point, so the hook inserts nothing
    // and the insert count is still 0 when the item is tried. No ready update is stored in this
    // test: the label comes from the version passed to set_update_tray_item().
    menu->fail_step = step;
    log::ScopedCapture capture;
    set_update_tray_item(updater, "0.1.6");
    EXPECT_EQ(menu->shown(), kWithout);
    EXPECT_EQ(capture.find("could not add the update item to the tray").size(), 1u);
    menu->fail_step.clear();
    menu->inserts = 0;
    set_update_tray_item(updater, "0.1.6");
    EXPECT_EQ(menu->shown(), kWithItem("Restart to update (v0.1.6)"));
  }
}

TEST(UpdateTrayItem, AFailedRelabelKeepsTheOldLabel) {
  UpdaterRegistry registry;
  register_app_updater(registry, labelling_hooks());
  auto& updater = *registry.find();
  auto menu = std::make_shared<ListMenu>();
  updater_tray_hook(registry, menu, 4);
  set_update_tray_item(updater, "0.1.6");
  // The item is already in the menu, so the next call goes through set_text(), which fails before
  // it touches the entry.
  menu->fail_step = "relabel";
  log::ScopedCapture capture;
  set_update_tray_item(updater, "0.1.7");
  EXPECT_EQ(menu->shown(), kWithItem("Restart to update (v0.1.6)"));
  const auto warnings = capture.find("could not relabel the tray's update item");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "relabel failed");
}

TEST(UpdateTrayItem, APoisonedLockOrNoRecordAddsNothing) {
  UpdaterRegistry empty;
  auto menu = std::make_shared<ListMenu>();
  updater_tray_hook(empty, menu, 4);
  // A count of 1 means that only the test's own pointer is left: without an updater in the
  // registry the hook keeps no reference to the menu.
  EXPECT_EQ(menu.use_count(), 1) << "the hook let the menu go";

  UpdaterRegistry registry;
  register_app_updater(registry, labelling_hooks());
  auto& updater = *registry.find();
  make_ready(updater, "0.1.6");
  // The exception unwinds through the held lock, which poisons it. It is caught at once, so only
  // the poisoned state is left for the hook to meet, and the item stays out although an update was
  // stored before.
  try {
    auto held = updater.ready.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  updater_tray_hook(registry, menu, 4);
  EXPECT_EQ(menu->shown(), kWithout);
}

}  // namespace
}  // namespace orb::gui::updater
