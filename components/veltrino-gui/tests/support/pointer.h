// A real pointer click on a page element of a program on the test desktop: the element's
// DOM box plus the undecorated window's origin on the screen, then xdotool.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "support/desktop_rig.h"
#include "support/gui_process.h"

namespace orb::test {

// Where the window system has a window, as xwininfo reads it.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
  std::string title;
};
inline tl::expected<ScreenBox, std::string> screen_box(const TestDesktop& desktop, unsigned long xid) {
  if (xid == 0) return tl::unexpected(std::string("no such window"));
  auto info = desktop.run(*system_program("xwininfo"), {"-id", std::to_string(xid)});
  if (!info) return tl::unexpected(info.error());
  if (!(info->status == ExitStatus::exited(0))) return tl::unexpected(info->stderr_text);
  const std::string& text = info->stdout_text;
  auto field = [&](const std::string& name) {
    const auto at = text.find(name);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size()));
  };
  ScreenBox box{field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"),
                field("Height:"), text.find("Map State: IsViewable") != std::string::npos, ""};
  // The first line: xwininfo: Window id: 0x… "title"
  const auto open = text.find('"');
  const auto close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close != std::string::npos) box.title = text.substr(open + 1, close - open - 1);
  return box;
}

// The X id of the program's window `label`; 0 while it has none.
inline unsigned long window_xid(GuiProcess& gui, const std::string& label) {
  const auto window = gui.window(label);
  return window.is_object() ? window.value("xid", 0ul) : 0ul;
}

// `element` is page code that leaves the element in `e`.
inline tl::expected<void, std::string> click_element(const TestDesktop& desktop, GuiProcess& gui,
                                                     const std::string& label, const std::string& element) {
  const auto box = gui.eval(label, element +
                                       " const r = e.getBoundingClientRect(); return {x: r.x + r.width / 2, "
                                       "y: r.y + r.height / 2};");
  if (!box) return tl::unexpected(box.error());
  auto window = screen_box(desktop, window_xid(gui, label));
  if (!window) return tl::unexpected(label + ": " + window.error());
  const int x = window->x + static_cast<int>((*box)["x"].get<double>());
  const int y = window->y + static_cast<int>((*box)["y"].get<double>());
  auto moved = desktop.run(*system_program("xdotool"), {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  if (!moved) return tl::unexpected(moved.error());
  if (!(moved->status == ExitStatus::exited(0))) return tl::unexpected(moved->stderr_text);
  return {};
}

}  // namespace orb::test
