/*
 * Opens popup windows and keeps them arranged as a stack. Opening registers the popup, creates a
 * hidden window, connects its signals, lays out the stack and only then shows it. Afterwards the
 * signals drive the rest: a size change writes the real height to the registry and restacks, and
 * destruction removes the entry and restacks once the shell has let go of the window. The handlers
 * reach this object through a shared cell that its destructor clears, so windows may outlive it.
 */
#include "orb/gui/popups/popup_windows.h"

#include "orb/log/log.h"

namespace orb::gui::popups {
namespace {

constexpr std::string_view kTarget = "veltrino::popup";

}  // namespace

// What a popup window's signals carry: the stack (while it lives) and the popup's id.
struct PopupWindows::Tracked {
  std::weak_ptr<PopupWindows*> owner;
  proto::Uuid id;
  // The last height seen, starting with the requested one, so an allocation at that height causes
  // no relayout.
  int height = 0;

  // Gives null both when the cell is gone and when the destructor has cleared it; callers must
  // check.
  PopupWindows* stack() const {
    auto held = owner.lock();
    return held ? *held : nullptr;
  }

  static void size_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    // The allocation is in logical pixels already: the physical height divided by the
    // window's own scale.
    if (allocation->height <= 0 || allocation->height == tracked->height) return;
    // Recorded before the relayout, so a further allocation at the same height stops at the test
    // above instead of restacking again.
    tracked->height = allocation->height;
    PopupWindows* stack = tracked->stack();
    if (!stack) return;
    stack->registry_->set_height(tracked->id, allocation->height);
    stack->relayout_popups();
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    PopupWindows* stack = tracked->stack();
    if (!stack) return;
    stack->registry_->remove(tracked->id);
    // The shell drops the window only after its own destroy handler; restack once it has.
    windows::Shell::post([owner = tracked->owner] {
      // The owner is checked again because it may be destroyed between posting and running.
      if (auto held = owner.lock(); held && *held) (*held)->relayout_popups();
    });
  }
};

PopupWindows::PopupWindows(windows::Shell& shell) : shell_(shell) {}

// Handlers and posted calls that run later read null from the cell and do nothing.
PopupWindows::~PopupWindows() { *self_ = nullptr; }

tl::expected<void, std::string> PopupWindows::open_popup(PopupPayload payload, double height,
                                                         std::string_view title_base) {
  // The registry comes first because it supplies the label and title, and because it may refuse;
  // in that case no window is created.
  auto registered = registry_->add(std::move(payload), height, title_base);
  if (!registered) return tl::unexpected(registered.error());

  auto layout = windows::window_layout_for(registered->label,
                                           "index.html?popup=true&id=" + proto::uuid_to_string(registered->id));
  layout.title = registered->title;
  layout.width = static_cast<int>(kPopupWidth);
  layout.height = static_cast<int>(height);
  // The window stays hidden until it has been placed, so it does not appear first at some other
  // position.
  layout.visible = false;
  windows::Window* window = &shell_.create(layout);
  if (!window->window) {
    // No window, no entry: it would hold a place in the stack for ever.
    registry_->remove(registered->id);
    return tl::unexpected(std::string("the popup window could not be created"));
  }
  GtkWindow* gtk = window->window;
  gtk_window_set_keep_above(gtk, TRUE);
  gtk_window_set_skip_taskbar_hint(gtk, TRUE);
  gtk_window_set_skip_pager_hint(gtk, TRUE);
  gtk_window_set_resizable(gtk, FALSE);
  // A window that cannot be resized takes at least its content's natural size; the web
  // view would make that 200 high, so the popup is sized by its window alone.
  gtk_widget_set_size_request(GTK_WIDGET(window->view), 1, 1);
  // Set while the window is still hidden, since window managers look at the type when a window is
  // mapped.
  gtk_window_set_type_hint(gtk, GDK_WINDOW_TYPE_HINT_NOTIFICATION);

  // Both handlers share this one object, and only the destroy closure's notifier deletes it.
  // Giving the size handler a notifier too would free it twice.
  auto* tracked = new Tracked{self_, registered->id, layout.height};
  g_signal_connect_data(gtk, "size-allocate", G_CALLBACK(&Tracked::size_allocated), tracked, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(
      gtk, "destroy", G_CALLBACK(&Tracked::destroyed), tracked,
      [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }, GConnectFlags(0));

  // The entry is already registered, so this places the new window as well as the others.
  relayout_popups();
  gtk_widget_show(GTK_WIDGET(gtk));
  return {};
}

tl::expected<void, std::string> PopupWindows::show_transfer_popup(const proto::Uuid& transfer_id,
                                                                  const proto::TransferOffer& offer) {
  auto opened = open_popup(offer_popup_payload(transfer_id, offer, false), kOfferPopupHeight, "Incoming Transfer");
  if (opened) {
    log::info(kTarget, "showing incoming transfer popup",
              {{"transfer_id", proto::uuid_to_string(transfer_id)}, {"file", offer.file_name},
               {"sender", offer.sender_name}});
  }
  return opened;
}

tl::expected<void, std::string> PopupWindows::show_auto_accepted_popup(const proto::Uuid& transfer_id,
                                                                       const proto::TransferOffer& offer) {
  // Differs from the incoming popup in the `received` flag and the height; the window title is the
  // same.
  auto opened = open_popup(offer_popup_payload(transfer_id, offer, true), kAcceptedPopupHeight, "Incoming Transfer");
  if (opened) {
    log::info(kTarget, "showing auto-accepted transfer popup",
              {{"transfer_id", proto::uuid_to_string(transfer_id)}, {"file", offer.file_name},
               {"sender", offer.sender_name}});
  }
  return opened;
}

tl::expected<void, std::string> PopupWindows::show_text_popup(const std::string& sender_name,
                                                              const std::string& text) {
  auto opened = open_popup(text_popup_payload(sender_name, text), kTextPopupHeight, "Incoming Text");
  if (opened) log::info(kTarget, "showing incoming text popup", {{"sender", sender_name}});
  return opened;
}

// Tries the monitor of the main window, then the primary one, then the first in the list. Gives
// nothing without a display or monitor, and the layout then uses a default WorkArea.
std::optional<WorkArea> PopupWindows::work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  if (windows::Window* main = shell_.find("main")) {
    // A main window never shown has no GDK window, and so no monitor.
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main->window))) {
      monitor = gdk_display_get_monitor_at_window(display, surface);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  // A display may have monitors without one marked as primary.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // GDK reports this area in logical pixels already, so it must not be divided by the scale again.
  return WorkArea{double(area.x), double(area.y), double(area.width), double(area.height)};
}

void PopupWindows::relayout_popups() {
  const auto stack = registry_->stack();
  if (stack.empty()) return;
  const WorkArea area = work_area().value_or(WorkArea{});
  for (const auto& popup : stack) {
    windows::Window* window = shell_.find(popup.label);
    // The registry and the shell are updated at different moments, so an entry may have no window;
    // it is skipped.
    if (!window) continue;
    // The placement is loaded on each relayout, so a newly stored one takes effect the next time
    // the stack is arranged.
    const auto at = place_popup(area, load_popup_placement(), kPopupWidth, popup.height, popup.offset);
    gtk_window_move(window->window, static_cast<int>(at.x), static_cast<int>(at.y));
  }
}

}  // namespace orb::gui::popups
