/*
 * Offers the tray icon on the session bus as a status notifier item. start() checks that a watcher
 * and a host exist, exports the object, claims a bus name, registers with the watcher and then
 * listens for a new watcher. From there GLib calls into Callbacks with a raw pointer to the item,
 * for clicks, property reads and a watcher that appears. The destructor undoes whatever steps were
 * completed, so start() can return at any failure without cleanup of its own. The bus calls are
 * synchronous and block the calling thread.
 */
#include "orb/gui/tray/status_notifier_item.h"

#include <unistd.h>

#include <fmt/format.h>

#include "orb/log/log.h"

namespace orb::gui::tray {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
// Bounds how long a watcher that does not answer can block registration.
constexpr int kRegisterTimeoutMs = 2000;
constexpr std::string_view kTarget = "veltrino::tray";

// Must agree with Callbacks: each property listed here needs a branch in property() that returns
// the listed type, and method() relies on the argument types given here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  </interface>
</node>)xml";

std::string error_text(GError* error) {
  // Takes over the error: the message is copied before the error is freed, so the caller must not
  // use it again.
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// A bus call's reply, or its error text.
tl::expected<GVariant*, std::string> call(GDBusConnection* bus, const char* name, const char* path,
                                          const char* interface, const char* method, GVariant* args,
                                          const GVariantType* reply, int timeout_ms = -1) {
  GError* error = nullptr;
  // The call consumes the floating `args`, and the caller must unref the reply. Without
  // auto-start, a missing service is reported as an error and not launched; a timeout of -1 means
  // GDBus's default.
  GVariant* result = g_dbus_connection_call_sync(bus, name, path, interface, method, args, reply,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  if (!result) return tl::unexpected(error_text(error));
  return result;
}

tl::expected<void, std::string> watcher_ready_on(GDBusConnection* bus) {
  // Asking the bus itself separates "no watcher is running" from a watcher that fails to answer.
  auto owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"));
  if (!owned) return tl::unexpected(owned.error());
  gboolean has_owner = FALSE;
  g_variant_get(*owned, "(b)", &has_owner);
  g_variant_unref(*owned);
  if (!has_owner) return tl::unexpected(std::string("no status notifier watcher on the session bus"));
  // A watcher can run without a host, and then nothing would draw the icon, so this is checked
  // too.
  auto host = call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"));
  if (!host) return tl::unexpected(host.error());
  GVariant* value = nullptr;
  // Unpacking "(v)" hands out a new reference to the inner value, so both it and the reply are
  // released below.
  g_variant_get(*host, "(v)", &value);
  // The reply's type only promises some variant, so the inner type is tested before it is read as
  // a boolean.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(*host);
  if (!registered) return tl::unexpected(std::string("no status notifier host is registered"));
  return {};
}

}  // namespace

// Reorders pixels to alpha first: R, G, B, A of 10, 20, 30, 40 becomes 40, 10, 20, 30, and pixels
// without alpha count as opaque. pixels must cover height rows that start stride bytes apart.
std::vector<std::uint8_t> argb_from_rgba(const std::uint8_t* pixels, int width, int height, int stride,
                                         bool has_alpha) {
  std::vector<std::uint8_t> argb;
  argb.reserve(static_cast<std::size_t>(width) * height * 4);
  const int channels = has_alpha ? 4 : 3;
  for (int y = 0; y < height; ++y) {
    // Rows may end in padding: with width 2, three channels and stride 8, the second row begins at
    // byte 8 and not at 6.
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* pixel = row + x * channels;
      argb.push_back(has_alpha ? pixel[3] : 0xff);
      argb.push_back(pixel[0]);
      argb.push_back(pixel[1]);
      argb.push_back(pixel[2]);
    }
  }
  return argb;
}

// A check that can be made without creating an item. It takes and drops its own reference to the
// session connection.
tl::expected<void, std::string> status_notifier_watcher_ready() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return tl::unexpected(error_text(error));
  auto ready = watcher_ready_on(bus);
  g_object_unref(bus);
  return ready;
}

// A nested type, so that these plain functions for GLib can reach the item's private members.
// `data` is the raw item pointer passed at registration, so the item must outlive both the object
// registration and the subscription.
struct StatusNotifierItem::Callbacks {
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    if (g_strcmp0(name, "Activate") == 0) {
      gint x = 0, y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // The reply is sent first, so the caller on the bus does not wait while on_activate_ runs.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (item->on_activate_) item->on_activate_(x, y);
      return;
    }
    // SecondaryActivate, ContextMenu and Scroll do nothing.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    const std::string_view which = name;
    if (which == "Category") return g_variant_new_string("ApplicationStatus");
    if (which == "Id") return g_variant_new_string("veltrino");
    if (which == "Title") return g_variant_new_string("Veltrino");
    if (which == "Status") return g_variant_new_string("Active");
    if (which == "IconName") return g_variant_new_string("");
    if (which == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (which == "Menu") return g_variant_new_object_path("/MenuBar");
    if (which == "ToolTip") {
      // An empty array has no child to take a type from, so the element type is given; "@" inserts
      // the finished array as it is.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "", "");
    }
    if (which == "IconPixmap") {
      GVariantBuilder pixmaps;
      g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
      // Without pixel data the array is left empty, which is still a valid value of the declared
      // type.
      if (!item->icon_.argb.empty()) {
        // The bytes are copied into the variant, so the reply does not depend on the icon's
        // buffer.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item->icon_.argb.data(),
                                                    item->icon_.argb.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", item->icon_.width, item->icon_.height, bytes);
      }
      return g_variant_builder_end(&pixmaps);
    }
    // GDBus requires the error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* item = static_cast<StatusNotifierItem*>(data);
    // A failure is only logged. The item stays exported and subscribed, so the next change of
    // owner brings another attempt.
    if (auto registered = item->register_with_watcher(); !registered) {
      log::warn(kTarget, "could not register with the new status notifier watcher", {{"error", registered.error()}});
    }
  }
};

tl::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::start(IconPixmap icon,
                                                                                         Activate on_activate) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return tl::unexpected(error_text(error));
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  // The item now owns the connection reference, and each early return below releases it through
  // the destructor.
  item->bus_ = bus;
  item->icon_ = std::move(icon);
  item->on_activate_ = std::move(on_activate);
  if (auto ready = watcher_ready_on(bus); !ready) return tl::unexpected(ready.error());

  // Parsed once and kept for the life of the process, since the registered interface is described
  // by it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&Callbacks::method, &Callbacks::property, nullptr, {}};
  // The object is exported before the watcher hears of it, so a host can read the properties right
  // after registration. item.get() stays valid when the unique_ptr is moved to the caller.
  item->object_id_ = g_dbus_connection_register_object(bus, kItemPath, g_dbus_node_info_lookup_interface(node, kItemInterface),
                                                       &vtable, item.get(), nullptr, &error);
  if (item->object_id_ == 0) return tl::unexpected(error_text(error));

  // The process id keeps names of different processes apart: process 4242 gets
  // org.kde.StatusNotifierItem-4242-1.
  item->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  auto requested = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                        g_variant_new("(su)", item->bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"));
  if (!requested) return tl::unexpected(requested.error());
  guint32 outcome = 0;
  g_variant_get(*requested, "(u)", &outcome);
  g_variant_unref(*requested);
  // 1 means that this request made the connection the name's owner. A second item in the same
  // process shares the connection and the name, gets "already owner" instead, and is refused here
  // too.
  if (outcome != 1) return tl::unexpected("the bus name " + item->bus_name_ + " is taken");
  // Set only after the name was really obtained; otherwise the destructor of a refused item would
  // release the name of the one that holds it.
  item->name_owned_ = true;

  if (auto registered = item->register_with_watcher(); !registered) return tl::unexpected(registered.error());
  // A new owner of the watcher's name (a panel that restarted) knows nothing of the item.
  item->watch_id_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        // "&s" borrows the string from `parameters`, so nothing is freed here; the two null
        // arguments skip the name and the old owner. An empty new owner means that the watcher has
        // gone, and there is nobody to register with.
        const gchar* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        if (new_owner && *new_owner) Callbacks::watcher_appeared(connection, kWatcherName, new_owner, data);
      },
      item.get(), nullptr);
  return item;
}

tl::expected<void, std::string> StatusNotifierItem::register_with_watcher() {
  // Passing no reply type accepts whatever the watcher returns. bus_name_ must already be owned,
  // because the watcher uses it to find the item.
  auto registered = call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, kRegisterTimeoutMs);
  if (!registered) return tl::unexpected(registered.error());
  g_variant_unref(*registered);
  return {};
}

// Each step is guarded by what start() recorded, so a half-started item is undone correctly. The
// subscription goes first, so that no new registration begins while the rest is taken down.
StatusNotifierItem::~StatusNotifierItem() {
  if (!bus_) return;
  if (watch_id_) g_dbus_connection_signal_unsubscribe(bus_, watch_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (name_owned_) {
    // The session connection is shared within the process and may live on after the unref below,
    // so the name has to be given back explicitly. A failed release is ignored, as nothing more
    // can be done here.
    auto released = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), G_VARIANT_TYPE("(u)"));
    if (released) g_variant_unref(*released);
  }
  g_object_unref(bus_);
}

}  // namespace orb::gui::tray
