// Answers a file dialog on the test desktop as a keyboard user does: the path typed into
// its location field, then Return.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "support/desktop_rig.h"

namespace orb::test {

// Finds the visible dialog titled `title` and types `path` until `answered()` holds. On a
// loaded machine the field may not be open yet when the keys arrive, so while the dialog
// stays open the path is typed again over whatever the field holds.
inline tl::expected<void, std::string> answer_dialog_by_typing(const TestDesktop& desktop,
                                                                const std::string& title,
                                                                const std::string& path,
                                                                const std::function<bool()>& answered) {
  auto xdotool = system_program("xdotool");
  if (!xdotool) return tl::unexpected(std::string("xdotool is not installed"));
  std::string dialog;
  // Why the last search found nothing, for the failure's message.
  std::string missed;
  const auto find = [&]() -> bool {
    auto found = desktop.run(*xdotool, {"search", "--onlyvisible", "--name", title});
    if (!found) {
      missed = found.error();
      return false;
    }
    if (found->stdout_text.empty()) {
      missed = "xdotool search: " + found->status.text() + " " + found->stderr_text;
      return false;
    }
    dialog = found->stdout_text.substr(0, found->stdout_text.find('\n'));
    return true;
  };
  if (!TestDesktop::wait_until(find)) return tl::unexpected("no dialog titled " + title);
  // What the keyboard last did, for the failure's message: a chain whose first step
  // fails sends none of its keys.
  std::string keys;
  const auto note = [&keys](const char* step, const RunResult& result) {
    if (result.status == ExitStatus::exited(0)) return;
    keys += fmt::format("\n{}: xdotool {}: {}", step, result.status.text(), result.stderr_text);
  };
  for (int attempt = 0; attempt < 5 && !answered(); ++attempt) {
    // A dialog that went away took the path; its answer may still be on its way, and
    // keys typed now would reach another window. On a loaded desktop one search can miss
    // a dialog that is still open, so it counts as gone only while it stays unfound.
    if (!find()) {
      if (!TestDesktop::wait_until([&] { return answered() || find(); })) {
        return tl::unexpected("the dialog titled " + title + " closed without an answer; " + missed + keys);
      }
      if (answered()) return {};
    }
    auto typed = desktop.run(*xdotool, {"windowactivate", "--sync", dialog, "key", "--clearmodifiers", "ctrl+l",
                                        "sleep", "0.5", "key", "--clearmodifiers", "ctrl+a", "type", "--delay", "5",
                                        path},
                             {}, std::nullopt, kProgramExitTimeout);
    if (!typed) return tl::unexpected(typed.error());
    note("typing", *typed);
    auto entered = desktop.run(*xdotool, {"sleep", "0.5", "key", "Return"}, {}, std::nullopt, kProgramExitTimeout);
    if (!entered) return tl::unexpected(entered.error());
    note("Return", *entered);
    if (TestDesktop::wait_until(answered, std::chrono::seconds(10))) return {};
  }
  if (answered()) return {};
  std::string focus = "unknown";
  if (auto focused = desktop.run(*xdotool, {"getwindowfocus", "getwindowname"}); focused) {
    focus = focused->stdout_text + focused->stderr_text;
  }
  return tl::unexpected("the dialog titled " + title + " never took " + path + "; the focus is on " + focus + keys);
}

}  // namespace orb::test
