/*
 * Sends update_install through a dispatcher once for each state the updater can be in, and
 * compares the single reply with the exact envelope. The state is built from the row: an updater
 * in the registry or none, a ready release or none, a busy answer, an install that throws. The
 * command gets a pool of one thread, which has to be joined before the record is read. The
 * registry is new for each row, but UPDATE_INSTALLING is shared by the whole process and is put
 * down by hand.
 */
#include "orb/gui/commands/update_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/recording_reply.h"

namespace orb::gui::commands {
namespace {

// The command answers once with the install's outcome: its text unchanged, or null; an
// install that throws is "update task failed: {what}", with both flags down again.
TEST(UpdateCommands, UpdateInstallAnswersOnceWithTheInstallsOutcome) {
  struct Case {
    const char* name;
    bool registered;
    bool ready;
    bool busy;
    bool throws;
    const char* envelope;
  };
  // The busy row has a ready release as well, so its answer cannot be mistaken for the one given
  // when nothing is ready.
  const Case cases[] = {
      {"no updater", false, false, false, false, R"({"err":"updater not set up"})"},
      {"nothing ready", true, false, false, false, R"({"err":"no update is ready"})"},
      {"busy", true, true, true, false, R"({"err":"busy"})"},
      {"installed", true, true, false, false, R"({"ok":null})"},
      {"the install throws", true, true, false, true, R"({"err":"update task failed: no space left on device"})"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    updater::UpdaterRegistry registry;
    if (each.registered) {
      register_app_updater(registry, {[&] { return each.busy; }, [] { return tl::expected<void, std::string>(); },
                                      [](std::string_view version) { return std::string(version); }});
    }
    // The result of find() is dereferenced here, so a row may set ready only together with
    // registered.
    if (each.ready) {
      updater::UpdateRelease release;
      release.version = "0.1.6";
      **registry.find()->ready.lock() = updater::ReadyUpdate{release, std::make_shared<const std::string>()};
    }
    boost::asio::thread_pool blocking(1);
    app::PendingSend pending{{}};
    app::CommandDispatcher dispatcher(pending, [](std::function<void()> task) { task(); });
    register_update_commands(dispatcher, blocking, registry,
                             [&](const updater::ReadyUpdate&) -> tl::expected<void, std::string> {
                               if (each.throws) throw std::runtime_error("no space left on device");
                               return {};
                             });
    auto record = std::make_shared<gui::test::ReplyRecord>();
    windows::CommandCall call = gui::test::recorded_call("update_install", "main", record);
    ASSERT_TRUE(dispatcher.dispatch(call));
    // Waits for the work given to the pool; without it the record could be read before the reply
    // is in.
    blocking.join();
    EXPECT_EQ(record->sends, 1);
    EXPECT_EQ(record->envelope, each.envelope);
    if (each.throws) {
      EXPECT_FALSE(updater::UPDATE_INSTALLING.load()) << "the keeper would never start the service again";
      EXPECT_FALSE(registry.find()->installing.load()) << "no later install could begin";
    }
    // The flag outlives the row's registry, so it is cleared whatever the row left in it, or the
    // next row could start with it up.
    updater::UPDATE_INSTALLING.store(false);
  }
}

}  // namespace
}  // namespace orb::gui::commands
