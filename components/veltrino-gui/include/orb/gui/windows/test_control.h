// A control socket for the desktop tests, opened only when VELTRINO_TEST_CONTROL_SOCKET
// names a path: mode 0600, and a peer of another user is refused. Each request is one
// JSON line, answered with one line {"ok": value} or {"err": text}:
//   {"op":"eval","label":L,"body":JS}  runs JS as an async function body in window L and
//                                      answers its (awaited) result as JSON;
//   {"op":"open","label":L,"url":U}    opens window L (kind by label) on page U;
//   {"op":"snapshot"}                  lists the windows with their geometry;
//   {"op":"emit","label":L,"event":E,"payload":P,"count":N}
//                                      emits event E to window L N times, as the program
//                                      emits its own (one evaluation in the page each).
#pragma once

#include <gio/gio.h>

#include <string>

#include "orb/gui/windows/shell.h"

namespace orb::gui::windows {

inline constexpr const char* kTestControlVariable = "VELTRINO_TEST_CONTROL_SOCKET";

class TestControl {
 public:
  // Listens when the variable is set; does nothing otherwise.
  explicit TestControl(Shell& shell);
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;
  ~TestControl();

 private:
  static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  Shell& shell_;
  GSocketService* service_ = nullptr;
  std::string path_;
};

}  // namespace orb::gui::windows
