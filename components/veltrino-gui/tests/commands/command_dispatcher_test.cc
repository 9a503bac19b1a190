/*
 * Checks the way of a command call from the dispatcher to its one answer. The fixture sends in a
 * call by name, runs the tasks this queued and reads the JSON envelope from a record it shares
 * with the reply channel. A call that isn't taken must come back with its name and reply
 * untouched. Handlers and the update state are set on the dispatcher before the calls that need
 * them, and the last test uses the responder with no dispatcher at all.
 */
#include "orb/gui/commands/command_dispatcher.h"

#include <gtest/gtest.h>

#include "support/recording_reply.h"

namespace orb::gui::app {
namespace {

using gui::test::recorded_call;
using gui::test::ReplyRecord;

struct Fixture {
  PendingSend pending{{"/home/u/a b", "/home/u/c"}};
  std::vector<std::function<void()>> tasks;
  // The lambda holds this, so a fixture must stay where it was built. The slot and the task list
  // are declared earlier and thus exist before the dispatcher.
  CommandDispatcher dispatcher{pending, [this](std::function<void()> task) { tasks.push_back(std::move(task)); }};

  // The envelope, or "not taken".
  std::string call(const std::string& name) {
    auto record = std::make_shared<ReplyRecord>();
    windows::CommandCall command = recorded_call(name, "main", record);
    if (!dispatcher.dispatch(command)) {
      EXPECT_EQ(command.command, name);
      EXPECT_FALSE(command.reply.answered());
      return "not taken";
    }
    // The list is emptied before the loop, so a task that queues another can't change the vector
    // being walked.
    for (auto& task : std::exchange(tasks, {})) task();
    EXPECT_EQ(record->sends, 1) << name;
    return record->envelope.value_or("");
  }
};

TEST(CommandDispatcher, TheTakeAnswersTheSlotOnceThenEmpty) {
  Fixture fixture;
  EXPECT_EQ(fixture.call("take_pending_send_files"), R"({"ok":["/home/u/a b","/home/u/c"]})");
  EXPECT_EQ(fixture.call("take_pending_send_files"), R"({"ok":[]})");
  // The take also closes the slot, so paths that come later are refused.
  EXPECT_FALSE(fixture.pending.append_if_open({"late"}));
}

TEST(CommandDispatcher, NamesOutsideTheTableOrWithoutAHandlerAreNotTaken) {
  Fixture fixture;
  // Names match whole and by case: one letter less or a capital T is enough to miss. get_setting
  // is refused here only for want of a handler.
  for (const std::string& name : std::vector<std::string>{"", "open", std::string(31, 'a'), "get_roster_status", "set_paste_enabled",
                                 "take_pending_send_file", "Take_pending_send_files", "get_setting",
                                 "send_files"}) {
    EXPECT_EQ(fixture.call(name), "not taken") << name;
  }
}

TEST(CommandDispatcher, UpdateStatusIsNullWithoutAnUpdaterAndTheWaitingVersionWithOne) {
  Fixture fixture;
  EXPECT_EQ(fixture.call("update_status"), R"({"ok":null})");
  fixture.dispatcher.set_update_state([] { return std::optional<nlohmann::json>(); });
  EXPECT_EQ(fixture.call("update_status"), R"({"ok":null})");
  fixture.dispatcher.set_update_state([] { return std::optional<nlohmann::json>(nlohmann::json::object({{"version", "1.2.3"}})); });
  EXPECT_EQ(fixture.call("update_status"), R"({"ok":{"version":"1.2.3"}})");
}

TEST(CommandDispatcher, ARegisteredHandlerRunsAsATaskWithTheWholeCall) {
  Fixture fixture;
  fixture.dispatcher.register_handler("get_setting", [](windows::CommandCall call) {
    call.reply.ok(call.args.value("key", "") + " from " + call.window_label);
  });
  fixture.dispatcher.register_handler("get_roster_status", [](windows::CommandCall call) { call.reply.ok(1); });
  auto record = std::make_shared<ReplyRecord>();
  windows::CommandCall call = recorded_call("get_setting", "tray-popover", record, {{"key", "language"}});
  ASSERT_TRUE(fixture.dispatcher.dispatch(call));
  EXPECT_EQ(record->sends, 0);  // not before its task runs
  ASSERT_EQ(fixture.tasks.size(), 1u);
  fixture.tasks.front()();
  EXPECT_EQ(record->envelope, R"({"ok":"language from tray-popover"})");
  // Registering a handler doesn't add its name to the table.
  EXPECT_EQ(fixture.call("get_roster_status"), "not taken");
}

TEST(Responder, AnswersOnceAndDropsWhenUnanswered) {
  auto answered = std::make_shared<ReplyRecord>();
  {
    windows::Responder reply(std::make_unique<gui::test::RecordingChannel>(answered));
    reply.err({{"code", "pin"}, {"message", "wrong"}});
    reply.ok(1);
    // The moved-to responder inherits the answered state, so its ok is ignored too.
    windows::Responder moved = std::move(reply);
    moved.ok(2);
  }
  EXPECT_EQ(answered->sends, 1);
  EXPECT_EQ(answered->envelope, R"({"err":{"code":"pin","message":"wrong"}})");
  EXPECT_FALSE(answered->dropped);

  auto unanswered = std::make_shared<ReplyRecord>();
  { windows::Responder reply(std::make_unique<gui::test::RecordingChannel>(unanswered)); }
  EXPECT_EQ(unanswered->sends, 0);
  EXPECT_TRUE(unanswered->dropped);

  auto invalid = std::make_shared<ReplyRecord>();
  // The byte 0xFF is never valid UTF-8 and must come out as U+FFFD (EF BF BD) instead of making
  // the answer fail.
  windows::Responder(std::make_unique<gui::test::RecordingChannel>(invalid)).ok(std::string("a\xff"));
  EXPECT_EQ(invalid->envelope, "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace orb::gui::app
