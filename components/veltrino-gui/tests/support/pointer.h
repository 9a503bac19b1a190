// A real pointer click on a page element of a program on the test desktop: the element's
// DOM box plus the undecorated window's origin on the screen, then xdotool.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "support/desktop_rig.h"
#include "support/gui_process.h"

namespace orb::test {

// `element` is page code that leaves the element in `e`.
inline tl::expected<void, std::string> click_element(const TestDesktop& desktop, GuiProcess& gui,
                                                     const std::string& label, const std::string& element) {
  const auto box = gui.eval(label, element +
                                       " const r = e.getBoundingClientRect(); return {x: r.x + r.width / 2, "
                                       "y: r.y + r.height / 2};");
  if (!box) return tl::unexpected(box.error());
  const auto xid = gui.window(label).value("xid", 0ul);
  if (xid == 0) return tl::unexpected("no window " + label);
  auto info = desktop.run(*system_program("xwininfo"), {"-id", std::to_string(xid)});
  if (!info) return tl::unexpected(info.error());
  auto field = [&](const std::string& name) {
    const auto at = info->stdout_text.find(name);
    return at == std::string::npos ? -1 : std::stoi(info->stdout_text.substr(at + name.size()));
  };
  const int x = field("Absolute upper-left X:") + static_cast<int>((*box)["x"].get<double>());
  const int y = field("Absolute upper-left Y:") + static_cast<int>((*box)["y"].get<double>());
  auto moved = desktop.run(*system_program("xdotool"), {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  if (!moved) return tl::unexpected(moved.error());
  if (!(moved->status == ExitStatus::exited(0))) return tl::unexpected(moved->stderr_text);
  return {};
}

}  // namespace orb::test
