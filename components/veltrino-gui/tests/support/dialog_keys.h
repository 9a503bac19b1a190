// Answers a file dialog on the test desktop as a keyboard user does: the path typed into
// its location field, then Return.
#pragma once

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
  const bool shown = TestDesktop::wait_until([&] {
    auto found = desktop.run(*xdotool, {"search", "--onlyvisible", "--name", title});
    if (!found || found->stdout_text.empty()) return false;
    dialog = found->stdout_text.substr(0, found->stdout_text.find('\n'));
    return true;
  });
  if (!shown) return tl::unexpected("no dialog titled " + title);
  for (int attempt = 0; attempt < 5 && !answered(); ++attempt) {
    auto typed = desktop.run(*xdotool, {"windowactivate", "--sync", dialog, "key", "--clearmodifiers", "ctrl+l",
                                        "sleep", "0.5", "key", "--clearmodifiers", "ctrl+a", "type", "--delay", "5",
                                        path},
                             {}, std::nullopt, kProgramExitTimeout);
    if (!typed) return tl::unexpected(typed.error());
    auto entered = desktop.run(*xdotool, {"sleep", "0.5", "key", "Return"}, {}, std::nullopt, kProgramExitTimeout);
    if (!entered) return tl::unexpected(entered.error());
    if (TestDesktop::wait_until(answered, std::chrono::seconds(10))) return {};
  }
  if (answered()) return {};
  return tl::unexpected("the dialog titled " + title + " never took " + path);
}

}  // namespace orb::test
