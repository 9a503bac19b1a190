/*
 * Serves the window and event commands that pages send through the router. A handler returns false
 * for a command it does not know and leaves the reply untouched for the router; once it has taken
 * a command it answers, errors included, and returns true. Window commands act on a GTK window
 * found through the shell, and emit passes an event to the open windows.
 */
#include "orb/gui/windows/shell_plugins.h"

#include <array>
#include <algorithm>

namespace orb::gui::windows {
namespace {

constexpr std::array<std::string_view, 13> kWindowCommands = {
    "get_all_windows", "is_maximized", "is_focused", "is_visible", "start_dragging", "minimize",
    "maximize", "unmaximize", "unminimize", "close", "hide", "show", "set_focus"};

// Decides whether the reply is taken, so it must agree with the branches in handle. A command with
// a branch but no entry here is never reached; one listed without a branch would have its reply
// dropped unanswered.
bool served(std::string_view command) {
  return command == "set_size" || command == "set_position" ||
         std::find(kWindowCommands.begin(), kWindowCommands.end(), command) != kWindowCommands.end();
}

std::optional<int> int_member(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  // Checked as a double, because converting an out-of-range value to int is undefined. Fractions
  // are cut off: 380.9 gives 380, while -1 and 100001 give nothing.
  const double value = it->get<double>();
  if (value < 0 || value > 100000) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

bool WindowPlugin::handle(std::string_view command, CommandCall& call) {
  if (!served(command)) return false;
  Responder reply = std::move(call.reply);
  if (command == "get_all_windows") {
    reply.ok(shell_.labels());
    return true;
  }
  // A command acts on the window that sent it unless its arguments name another; a label that is
  // not a string is ignored.
  std::string label = call.window_label;
  if (call.args.is_object() && call.args.contains("label") && call.args["label"].is_string()) {
    label = call.args["label"].get<std::string>();
  }
  Window* target = shell_.find(label);
  if (!target) {
    reply.err("window not found");
    return true;
  }
  GtkWindow* window = target->window;
  if (command == "is_maximized") {
    reply.ok(static_cast<bool>(gtk_window_is_maximized(window)));
  } else if (command == "is_focused") {
    reply.ok(static_cast<bool>(gtk_window_is_active(window)));
  } else if (command == "is_visible") {
    reply.ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
  } else if (command == "start_dragging") {
    gint x = 0, y = 0;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The command carries no button event, so the pointer's present position on the screen stands
    // in for one, with button 1 as the one held.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    reply.ok(nullptr);
  } else if (command == "minimize") {
    // Like the other state changes below, this is a request to the window manager; ok says it was
    // made, not that it has taken effect.
    gtk_window_iconify(window);
    reply.ok(nullptr);
  } else if (command == "maximize") {
    gtk_window_maximize(window);
    reply.ok(nullptr);
  } else if (command == "unmaximize") {
    gtk_window_unmaximize(window);
    reply.ok(nullptr);
  } else if (command == "unminimize") {
    gtk_window_deiconify(window);
    reply.ok(nullptr);
  } else if (command == "show") {
    gtk_widget_show(GTK_WIDGET(window));
    reply.ok(nullptr);
  } else if (command == "hide") {
    gtk_widget_hide(GTK_WIDGET(window));
    reply.ok(nullptr);
  } else if (command == "set_focus") {
    gtk_window_present(window);
    reply.ok(nullptr);
  } else if (command == "close") {
    // Answer first, and close on a later turn of the loop, so the answer is on its way
    // before the page goes. The page may still never see it.
    reply.ok(nullptr);
    // The idle call carries the label and not the Window, which may be gone by then; close then
    // finds nothing. The shell itself must still exist.
    Shell* shell = &shell_;
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* request = static_cast<std::pair<Shell*, std::string>*>(data);
          request->first->close(request->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<Shell*, std::string>(shell, label),
        [](gpointer data) { delete static_cast<std::pair<Shell*, std::string>*>(data); });
  } else if (command == "set_size") {
    auto width = int_member(call.args, "width");
    auto height = int_member(call.args, "height");
    // Both values are needed before anything is resized, so a bad one leaves the window as it was.
    if (!width || !height) {
      reply.err("invalid args `width`, `height` for command `set_size`");
      return true;
    }
    gtk_window_resize(window, *width, *height);
    reply.ok(nullptr);
  } else if (command == "set_position") {
    auto x = int_member(call.args, "x");
    auto y = int_member(call.args, "y");
    // int_member refuses numbers below zero, so a position left of or above the origin gets this
    // error too.
    if (!x || !y) {
      reply.err("invalid args `x`, `y` for command `set_position`");
      return true;
    }
    gtk_window_move(window, *x, *y);
    reply.ok(nullptr);
  }
  return true;
}

bool EventPlugin::handle(std::string_view command, CommandCall& call) {
  if (command == "listen" || command == "unlisten") {
    // Every window receives every event; the page keeps its own listeners.
    call.reply.ok(nullptr);
    return true;
  }
  if (command != "emit") return false;
  Responder reply = std::move(call.reply);
  if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
    reply.err("invalid args `event` for command `emit`");
    return true;
  }
  const nlohmann::json payload = call.args.value("payload", nlohmann::json(nullptr));
  // The sending window receives the event as well, and a missing payload arrives as null.
  shell_.emit(call.args["event"].get<std::string>(), payload);
  reply.ok(nullptr);
  return true;
}

}  // namespace orb::gui::windows
