// The commands not built yet answer once with their own text.
#include "orb/gui/commands/standin_commands.h"

#include <gtest/gtest.h>

#include "support/recording_reply.h"

namespace orb::gui::commands {
namespace {

TEST(StandinCommands, EachAnswersOnceWithItsText) {
  app::PendingSend pending{{}};
  // The runner calls each task on the spot, so anything handed to it is done before dispatch
  // returns and the checks below need no waiting.
  app::CommandDispatcher dispatcher(pending, [](std::function<void()> task) { task(); });
  register_standin_commands(dispatcher);
  const std::pair<const char*, const char*> rows[] = {
      {"update_install", R"({"err":"updater not set up"})"},
  };
  for (const auto& [name, envelope] : rows) {
    // A new record for each row, so sends counts the replies to this command alone.
    auto record = std::make_shared<gui::test::ReplyRecord>();
    windows::CommandCall call = gui::test::recorded_call(name, "main", record);
    ASSERT_TRUE(dispatcher.dispatch(call)) << name;
    EXPECT_EQ(record->sends, 1) << name;
    EXPECT_EQ(record->envelope, envelope) << name;
  }
}

}  // namespace
}  // namespace orb::gui::commands
