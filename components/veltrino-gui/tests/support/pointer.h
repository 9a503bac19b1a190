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

// `element` is page code that leaves the element in `e`. Clicks only where the pointer
// reached the element's centre on the screen; says where it clicked and what window the
// pointer was over, so a click the page never heard can be told from one that missed.
inline tl::expected<std::string, std::string> click_element(const TestDesktop& desktop, GuiProcess& gui,
                                                            const std::string& label,
                                                            const std::string& element) {
  const auto box = gui.eval(label, element +
                                       " const r = e.getBoundingClientRect(); return {x: r.x + r.width / 2, "
                                       "y: r.y + r.height / 2};");
  if (!box) return tl::unexpected(box.error());
  const unsigned long xid = window_xid(gui, label);
  auto window = screen_box(desktop, xid);
  if (!window) return tl::unexpected(label + ": " + window.error());
  const int x = window->x + static_cast<int>((*box)["x"].get<double>());
  const int y = window->y + static_cast<int>((*box)["y"].get<double>());
  const std::string target = label + " window " + std::to_string(xid) + " at " + std::to_string(window->x) + "," +
                             std::to_string(window->y) + " " + std::to_string(window->width) + "x" +
                             std::to_string(window->height) + (window->viewable ? "" : " (not viewable)") +
                             ", element centre " + std::to_string(x) + "," + std::to_string(y);
  auto moved = desktop.run(*system_program("xdotool"),
                           {"mousemove", std::to_string(x), std::to_string(y), "getmouselocation", "--shell"});
  if (!moved) return tl::unexpected(moved.error());
  if (!(moved->status == ExitStatus::exited(0))) return tl::unexpected(target + ": " + moved->stderr_text);
  // X=…, Y=…, SCREEN=…, WINDOW=… one to a line.
  const std::string& text = moved->stdout_text;
  auto field = [&](const std::string& name) {
    const auto at = text.find(name + "=");
    return at == std::string::npos ? std::string() : text.substr(at + name.size() + 1, text.find('\n', at) - at - name.size() - 1);
  };
  const std::string where = "pointer at " + field("X") + "," + field("Y") + " over window " + field("WINDOW");
  if (field("X") != std::to_string(x) || field("Y") != std::to_string(y)) {
    return tl::unexpected(target + ": the pointer did not get there (" + where + ")");
  }
  auto clicked = desktop.run(*system_program("xdotool"), {"click", "1"});
  if (!clicked) return tl::unexpected(clicked.error());
  if (!(clicked->status == ExitStatus::exited(0))) return tl::unexpected(target + ": " + clicked->stderr_text);
  return target + ", " + where;
}

}  // namespace orb::test
