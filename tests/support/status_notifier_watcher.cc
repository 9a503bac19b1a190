/*
 * Owns the StatusNotifierWatcher name on a bus and also calls items and their menus as a client.
 * Starting a watcher launches a thread that connects, exports the object, claims the name and
 * reports the outcome before it enters its main loop. That loop answers incoming calls, while the
 * test's thread reads and changes the same registrations and host flag under a lock. Outgoing
 * calls block the calling thread and share the loop's connection. Destruction stops the loop and
 * joins the thread before anything it uses is released.
 */
#include "support/status_notifier_watcher.h"

#include <future>

namespace orb::test {
namespace {

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Consumes the error: it is freed here, so the caller's pointer must not be used afterwards.
std::string text_of(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

// GDBus runs these on the watcher's thread, with the watcher itself as the data pointer, so both
// take the lock before touching fields the test's thread uses.
struct StatusNotifierWatcher::Callbacks {
  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(data);
    if (g_strcmp0(name, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      std::lock_guard guard(watcher->lock_);
      // An item may register an object path instead of a bus name. "/StatusNotifierItem" sent by
      // ":1.7" is stored as ":1.7", while "org.example.Item" is stored unchanged. Repeated
      // registrations are all kept, in order of arrival.
      watcher->registrations_.push_back(service && *service == '/' ? sender : service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* watcher = static_cast<StatusNotifierWatcher*>(data);
    std::lock_guard guard(watcher->lock_);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(watcher->host_registered_);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left here, since GDBus turns away properties the XML
    // does not declare.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const auto& item : watcher->registrations_) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }
};

tl::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> StatusNotifierWatcher::start(
    const std::string& address, bool host_registered) {
  std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher());
  watcher->host_registered_ = host_registered;
  watcher->context_ = g_main_context_new();
  watcher->loop_ = g_main_loop_new(watcher->context_, FALSE);
  // Shared with the thread, so the promise outlives set_value even when the waiting side wakes and
  // returns first.
  auto started = std::make_shared<std::promise<std::string>>();
  auto ready = started->get_future();
  auto* self = watcher.get();
  watcher->thread_ = std::thread([self, address, started] {
    // Must precede the registration: GDBus dispatches an object's calls in the context that was
    // the thread's default when it was registered, and the loop runs this one.
    g_main_context_push_thread_default(self->context_);
    GError* error = nullptr;
    self->bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string failure;
    if (!self->bus_) {
      failure = "connect: " + text_of(error);
    } else {
      // Parsed once for all watchers and never released, so the interface description outlives
      // every registration.
      static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Callbacks::method, &Callbacks::property, nullptr, {}};
      if (!g_dbus_connection_register_object(self->bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                             self, nullptr, &error)) {
        failure = "export: " + text_of(error);
      } else {
        // The name is requested after the export, so a client that sees it appear finds the object
        // already there.
        GVariant* reply = g_dbus_connection_call_sync(
            self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        guint32 outcome = 0;
        if (reply) {
          g_variant_get(reply, "(u)", &outcome);
          g_variant_unref(reply);
        }
        // Any outcome but 1 is a failure: a reply of 3 gives "own the watcher name: 3", and no
        // reply gives the error's text.
        if (outcome != 1) failure = "own the watcher name: " + (reply ? std::to_string(outcome) : text_of(error));
      }
    }
    // Reported before the loop, which blocks until destruction; later, the waiting caller would
    // never wake.
    started->set_value(failure);
    if (failure.empty()) g_main_loop_run(self->loop_);
    g_main_context_pop_thread_default(self->context_);
  });
  const std::string failure = ready.get();
  // Returning here destroys the watcher, which joins the finished thread and releases whatever was
  // set up.
  if (!failure.empty()) return tl::unexpected(failure);
  return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (loop_) {
    // The quit is queued on the context, not called directly, because g_main_loop_run would
    // override a quit that came before it, as when a watcher is destroyed right after starting.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // The thread writes bus_ and uses the loop and context, so it has to end before they are read or
  // released.
  if (thread_.joinable()) thread_.join();
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

// Returns a copy, so the caller can walk it while further items register.
std::vector<std::string> StatusNotifierWatcher::registrations() const {
  std::lock_guard guard(lock_);
  return registrations_;
}

// Seen at the next read of the property; no change signal is sent.
void StatusNotifierWatcher::set_host_registered(bool registered) {
  std::lock_guard guard(lock_);
  host_registered_ = registered;
}

// Waits up to 30 s for the reply while the watcher's thread goes on serving, so the item can call
// the watcher back meanwhile. A name without an owner fails instead of starting a service.
tl::expected<void, std::string> StatusNotifierWatcher::call_item(const std::string& bus_name,
                                                                 const std::string& method, int x, int y) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, bus_name.c_str(), "/StatusNotifierItem",
                                                "org.kde.StatusNotifierItem", method.c_str(),
                                                g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                30000, nullptr, &error);
  if (!reply) return tl::unexpected(text_of(error));
  g_variant_unref(reply);
  return {};
}

tl::expected<std::string, std::string> StatusNotifierWatcher::item_property(const std::string& bus_name,
                                                                            const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus_name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000, nullptr, &error);
  if (!reply) return tl::unexpected(text_of(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Printed in GVariant text form without type prefixes, so a string keeps its quotes: Active
  // comes back as 'Active'.
  gchar* printed = g_variant_print(value, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

namespace {

// Lists the tree in preorder, each entry before its children. A root 0 with children 1 and 2,
// where 1 holds 3, gives ids 0, 1, 3, 2 at depths 0, 1, 2, 1.
void flatten(GVariant* node, int depth, std::vector<StatusNotifierWatcher::MenuEntry>& out) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  StatusNotifierWatcher::MenuEntry entry{id, depth, {}};
  GVariantIter iter;
  g_variant_iter_init(&iter, properties);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but each value is a new reference to release in every
  // round.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    gchar* printed = g_variant_print(value, FALSE);
    entry.properties[key] = printed;
    g_free(printed);
    g_variant_unref(value);
  }
  out.push_back(std::move(entry));
  GVariantIter child_iter;
  g_variant_iter_init(&child_iter, children);
  GVariant* child = nullptr;
  // Each child is boxed in a variant; "v" unwraps it to the same (id, properties, children) shape
  // the recursion expects.
  while (g_variant_iter_next(&child_iter, "v", &child)) {
    flatten(child, depth + 1, out);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

tl::expected<std::vector<StatusNotifierWatcher::MenuEntry>, std::string> StatusNotifierWatcher::menu_layout(
    const std::string& bus_name) {
  GError* error = nullptr;
  // In dbusmenu, parent 0 is the root, depth -1 takes in all levels and an empty name list asks
  // for all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus_name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000, nullptr, &error);
  if (!reply) return tl::unexpected(text_of(error));
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  std::vector<MenuEntry> entries;
  flatten(root, 0, entries);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// Returns once the menu's owner has replied, so anything its handler did before replying has
// already happened.
tl::expected<void, std::string> StatusNotifierWatcher::menu_event(const std::string& bus_name, int id,
                                                                  const std::string& event) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, bus_name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 30000, nullptr, &error);
  if (!reply) return tl::unexpected(text_of(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace orb::test
