// The program's windows: each a GtkWindow holding one WebKitWebView, kept under its
// label ("main", "tray-popover", "transfer-popup-…"), all in the one shared web context.
// Every view gets the bridge script at document start, answers its page's calls through
// the command router, stays on the local origin (any other navigation is refused) and
// takes file drops itself, passing them to its page as events. GTK and WebKit are touched
// only on the main loop: every member function must be called there; `post` brings work
// from another thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "orb/gui/windows/command_router.h"
#include "orb/gui/windows/web_context.h"

namespace orb::gui::windows {

struct WindowLayout {
  std::string label;
  std::string url;  // absolute, on the local origin
  std::string title;
  int width = 400;
  int height = 300;
  int min_width = 0;
  int min_height = 0;
  bool decorated = true;
  bool visible = true;
  bool transparent = false;
  bool centred = false;
};

// The window kind a label stands for, loading `page` ("index.html?…"): `main` 380x580,
// no smaller than 320x480, centred, undecorated and created hidden; `tray-popover` and
// every "transfer-popup-…" undecorated and transparent; any other label a plain window.
WindowLayout window_layout_for(std::string_view label, std::string_view page);

class Shell;

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Shell* shell = nullptr;
  // Drag state: whether a drag is over the view, and the leave GTK sends right before a
  // drop, held for one loop turn so a drop is never followed by a leave.
  bool drag_inside = false;
  guint pending_leave = 0;
  int drag_x = 0;
  int drag_y = 0;
};

class Shell {
 public:
  Shell(GtkApplication* application, CommandRouter& router, const std::filesystem::path& data_dir,
        std::span<const EmbeddedAsset> assets);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  // The window under layout.label, created when there is none.
  Window& create(const WindowLayout& layout);
  Window* find(std::string_view label);
  std::vector<std::string> labels() const;
  void close(std::string_view label);

  // Sends a front-end event to every window, in the order of the calls.
  void emit(std::string_view event, const nlohmann::json& payload);
  // The same to one window; false when there is no such window.
  bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // Called on the main loop with each window's label after a close request on it;
  // return true to keep the window (it is hidden instead).
  using CloseRequest = std::function<bool(Window&)>;
  void on_close_request(CloseRequest handler) { close_request_ = std::move(handler); }

  // Called on the main loop when a window gains (true) or loses (false) the keyboard
  // focus, once per change.
  using FocusChange = std::function<void(Window&, bool)>;
  void on_focus_change(FocusChange handler) { focus_change_ = std::move(handler); }

  // Shows and raises a window: show, un-minimise, always-on-top on, focus, always-on-top off.
  void raise(std::string_view label);

  // Runs `work` on the main loop (at once when called there).
  static void post(std::function<void()> work);

  GtkApplication* application() const { return application_; }

 private:
  friend struct ShellCallbacks;
  void destroyed(GtkWidget* widget);

  GtkApplication* application_;
  CommandRouter& router_;
  WebContext context_;
  std::string bridge_script_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  CloseRequest close_request_;
  FocusChange focus_change_;
};

}  // namespace orb::gui::windows
