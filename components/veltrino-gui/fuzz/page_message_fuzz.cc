// A page's message through the permission check, the router and the dispatcher: any
// command string, any argument text, any window label. Every call must be answered
// exactly once, and nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/windows/command_router.h"

namespace {

using namespace orb::gui;

// Splits the input into a window label, a command and JSON arguments, and routes them as one call.
// Plugins or the dispatcher may take it, and work the dispatcher posts is queued and run after
// routing. Answers raise a shared count, which must end at exactly one.
struct Count {
  int answers = 0;
};

class CountingChannel final : public windows::ReplyChannel {
 public:
  explicit CountingChannel(std::shared_ptr<Count> count) : count_(std::move(count)) {}
  void send(std::string) override { ++count_->answers; }
  // Not counted, so a call that is dropped without an answer ends at 0 and aborts.
  void drop() override {}

 private:
  // Shared because the channel moves away with the call and may be gone before the count is read.
  std::shared_ptr<Count> count_;
};

class AnswersPlugin final : public windows::Plugin {
 public:
  bool handle(std::string_view command, windows::CommandCall& call) override {
    // The command's length picks the outcome: odd is declined unanswered, even is answered at
    // once.
    if (command.size() % 2) return false;
    call.reply.ok(call.args);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Three fields split at the first two newlines: label, command, arguments.
  const std::size_t first = input.find('\n');
  const std::size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
  windows::CommandCall call;
  call.window_label = input.substr(0, first);
  // For "w\ncmd\n{}" the newlines are at 1 and 5, giving 3 characters. Without a second newline
  // the length is huge and substr stops at the end.
  call.command = first == std::string::npos ? std::string() : input.substr(first + 1, second - first - 1);
  if (second != std::string::npos) {
    call.args = nlohmann::json::parse(input.substr(second + 1), nullptr, false);
    if (call.args.is_discarded()) call.args = nlohmann::json::object();
  }
  call.local_origin = size % 3 != 0;
  auto count = std::make_shared<Count>();
  call.reply = windows::Responder(std::make_unique<CountingChannel>(count));

  app::PendingSend pending({"a", "b"});
  std::vector<std::function<void()>> tasks;
  app::CommandDispatcher dispatcher(pending, [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
  dispatcher.register_handler("get_setting", [](windows::CommandCall routed) { routed.reply.ok(routed.args); });
  windows::CommandRouter router;
  AnswersPlugin window, dialog;
  router.add_plugin("window", window);
  router.add_plugin("dialog", dialog);
  router.set_app_commands([&](windows::CommandCall& routed) { return dispatcher.dispatch(routed); });
  router.route(std::move(call));
  // Runs before the count is checked, since an answer may come only from a queued task.
  for (auto& task : tasks) task();
  if (count->answers != 1) std::abort();
  return 0;
}
