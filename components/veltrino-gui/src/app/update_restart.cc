/*
 * Fills the plan by which the updater replaces this process, and holds the step that gives names
 * back to the session bus. Making the plan releases nothing: the names are asked for and released
 * when `release_names` is called.
 */
#include "update_restart.h"

#include <gio/gio.h>

#include "orb/log/log.h"

namespace orb::gui::app {

void release_bus_names(const std::vector<std::string>& names) {
  GError* error = nullptr;
  // This is the process's shared connection, which matters because the bus lets only a name's
  // owner release it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  for (const auto& name : names) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // Any answer code counts as done; a failed call is logged and the next name still gets its
    // turn.
    if (reply) {
      g_variant_unref(reply);
    } else {
      log::warn("orb_desktop::updater", "could not give up a bus name", {{"name", name}, {"error", error->message}});
      g_clear_error(&error);
    }
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

updater::RestartPlan update_restart_plan(std::vector<std::string> start_arguments,
                                         std::function<std::vector<std::string>()> held_names) {
  updater::RestartPlan plan;
  std::error_code error;
  // With `error` passed, a failed read leaves an empty path instead of throwing.
  plan.own_executable = std::filesystem::read_symlink("/proc/self/exe", error);
  plan.arguments = updater::restart_arguments(start_arguments);
  plan.release_names = [held_names = std::move(held_names)] { release_bus_names(held_names()); };
  plan.exec = updater::exec_program;
  return plan;
}

}  // namespace orb::gui::app
