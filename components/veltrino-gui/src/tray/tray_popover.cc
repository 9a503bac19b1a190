#include "orb/gui/tray/tray_popover.h"

#include "orb/log/log.h"

namespace orb::gui::tray {
namespace {

constexpr const char* kLabel = "tray-popover";

struct Primary {
  ScreenSize physical;
  int scale = 1;
};

std::optional<Primary> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return Primary{{double(geometry.width) * scale, double(geometry.height) * scale}, scale};
}

std::optional<ScreenSize> size_of(const std::optional<Primary>& primary) {
  if (!primary) return std::nullopt;
  return primary->physical;
}

}  // namespace

void TrayPopover::toggle_tray_popover(double x, double y) {
  windows::Window* window = shell_.find(kLabel);
  if (!window) {
    auto layout = windows::window_layout_for(kLabel, "index.html?tray-popover=true");
    layout.title = "Veltrino Tray";
    layout.visible = false;
    window = &shell_.create(layout);
    if (!window->window) {
      log::error("veltrino::tray", "failed to create tray popover", {{"error", "no window"}});
      return;
    }
    gtk_window_set_keep_above(window->window, TRUE);
    gtk_window_set_skip_taskbar_hint(window->window, TRUE);
    gtk_window_set_skip_pager_hint(window->window, TRUE);
    gtk_window_set_resizable(window->window, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(window->view), 1, 1);
  } else if (gtk_widget_get_visible(GTK_WIDGET(window->window))) {
    gtk_widget_hide(GTK_WIDGET(window->window));
    return;
  }
  place_and_show(*window, x, y);
}

void TrayPopover::toggle_at_top_right() {
  const auto anchor = menu_open_anchor(size_of(primary_monitor()));
  toggle_tray_popover(anchor.x, anchor.y);
}

void TrayPopover::place_and_show(windows::Window& window, double x, double y) {
  const auto primary = primary_monitor();
  const auto at = place_tray_popover(x, y, size_of(primary));
  // The window system takes logical pixels: the physical position over the scale.
  const int scale = primary ? primary->scale : 1;
  gtk_window_move(window.window, at.x / scale, at.y / scale);
  grace_.shown();
  gtk_widget_show(GTK_WIDGET(window.window));
  // Moved again once mapped: a window shown again right after it was hidden may still
  // be at its old place as the window manager handles the map.
  gtk_window_move(window.window, at.x / scale, at.y / scale);
  gtk_window_present(window.window);
  // The click that opened the popover may take the focus back; give it again a moment later.
  g_timeout_add(
      150,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<windows::Shell*>(data);
        if (windows::Window* later = shell->find(kLabel); later && gtk_widget_get_visible(GTK_WIDGET(later->window))) {
          gtk_window_present(later->window);
        }
        return G_SOURCE_REMOVE;
      },
      &shell_);
}

void TrayPopover::on_tray_popover_event(bool focused) {
  if (focused || !grace_.focus_loss_hides()) return;
  if (windows::Window* window = shell_.find(kLabel)) gtk_widget_hide(GTK_WIDGET(window->window));
}

}  // namespace orb::gui::tray
