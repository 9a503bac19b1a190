/*
 * Runs the GTK windows that hold the program's WebKit pages and carries messages both ways. A page
 * message becomes a CommandCall for the router, whose answer goes back through a
 * ScriptReplyChannel on the main loop; events go out as script run in the page. The shell's map
 * owns each Window while signal handlers and an idle source hold raw pointers to it, so those must
 * be gone before an entry is freed. In normal running the widget's destroy signal is what takes a
 * window out of the map.
 */
#include "orb/gui/windows/shell.h"

#include <jsc/jsc.h>

#include "orb/log/log.h"

namespace orb::gui::windows {

extern constinit const std::string_view embedded_bridge_script;

namespace {

constexpr std::string_view kLogTarget = "veltrino::webview";
constexpr const char* kHandlerName = "veltrino";

// Dropped file names can hold bytes that are not UTF-8. A strict dump would throw on them, inside
// a callback that GTK's C code has called.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The context the answers' values are made in: one for the program's whole run. The
// context a page message comes with is WebKit's own; held past WebKit's use of it, its
// last release would tear down its virtual machine here, which ends the program (seen
// after the service had kept an answer waiting for some 20 s).
JSCContext* reply_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// Answers one page message. The reply is held until the answer, which may come from any
// thread but is delivered on the main loop.
class ScriptReplyChannel final : public ReplyChannel {
 public:
  // Takes its own reference, because the answer may come long after the signal handler has
  // returned.
  explicit ScriptReplyChannel(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  ~ScriptReplyChannel() override { release(reply_); }

  void send(std::string envelope) override {
    // The closure now owns the reference, and the destructor finds null and releases nothing.
    // Responder gives up its channel before calling send, so this runs once per reply with a live
    // pointer.
    WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
    Shell::post([reply, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_from_json(reply_context(), envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
    });
  }
  void drop() override { release(std::exchange(reply_, nullptr)); }

 private:
  // The last reference may be let go on another thread, so even the release is posted to the main
  // loop. Null means that send or drop has already taken the reply.
  static void release(WebKitScriptMessageReply* reply) {
    if (!reply) return;
    // Unanswered, the page's promise settles with undefined, which the shim rejects.
    Shell::post([reply] { webkit_script_message_reply_unref(reply); });
  }

  WebKitScriptMessageReply* reply_;
};

// Looks at the address the view has when the message arrives; a view with no address yet counts as
// not local.
bool on_local_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).substr(0, kLocalPrefix.size()) == kLocalPrefix;
}

nlohmann::json drag_position(const Window& window) {
  return {{"x", window.drag_x}, {"y", window.drag_y}};
}

}  // namespace

struct ShellCallbacks {
  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<Window*>(data);
    CommandCall call;
    // The label and origin come from the shell's own state and not from the message, since the
    // router's access check rests on them.
    call.window_label = window->label;
    call.local_origin = on_local_origin(window->view);
    // Made before the message is checked, so that each early return below can still answer. TRUE
    // tells WebKit that the reply is taken care of.
    call.reply = Responder(std::make_unique<ScriptReplyChannel>(reply));
    if (!jsc_value_is_object(value)) {
      call.reply.err("malformed message");
      return TRUE;
    }
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    JSCValue* args = jsc_value_object_get_property(value, "args");
    if (!jsc_value_is_string(cmd)) {
      g_object_unref(cmd);
      g_object_unref(args);
      call.reply.err("malformed message");
      return TRUE;
    }
    gchar* name = jsc_value_to_string(cmd);
    call.command = name;
    g_free(name);
    // An ArrayBuffer argument comes as base64 text in "bytes" (see the bridge script).
    JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
    if (jsc_value_is_string(bytes)) {
      gchar* text = jsc_value_to_string(bytes);
      gsize size = 0;
      guchar* decoded = g_base64_decode(text, &size);
      // The decoded bytes may contain zeros, so the length comes from size and not from a
      // terminator: "aGkA" gives 3 bytes, the last of them zero.
      call.bytes = std::string(reinterpret_cast<const char*>(decoded), size);
      g_free(decoded);
      g_free(text);
      call.args = nlohmann::json::object();
    } else if (!jsc_value_is_undefined(args) && !jsc_value_is_null(args)) {
      gchar* json = jsc_value_to_json(args, 0);
      // Parsing with exceptions off gives a discarded value for bad text, which the next line
      // turns into an empty object. The null check covers a value that has no JSON form.
      call.args = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json::object();
      if (call.args.is_discarded()) call.args = nlohmann::json::object();
      g_free(json);
    }
    g_object_unref(bytes);
    g_object_unref(cmd);
    g_object_unref(args);
    window->shell->router_.route(std::move(call));
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves responses to WebKit's default handling. It must come first, because
    // the cast below holds only for navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The type test refuses a request for a new window even when its address is local; only
    // navigation within the view goes ahead.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        std::string_view(uri).substr(0, kLocalPrefix.size()) == kLocalPrefix) {
      webkit_policy_decision_use(decision);
    } else {
      log::info(kLogTarget, "navigation refused");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    Shell* shell = window->shell;
    // When the callback asks for it, the window is only hidden and its page keeps running; TRUE
    // stops GTK from destroying it. Without a callback, or when it returns false, GTK destroys the
    // window and destroyed() removes the entry.
    if (shell->close_request_ && shell->close_request_(*window)) {
      gtk_widget_hide(GTK_WIDGET(window->window));
      return TRUE;
    }
    return FALSE;
  }

  // The window's active state follows the keyboard focus the window manager gives it.
  static void active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const bool focused = gtk_window_is_active(window->window);
    if (window->shell->focus_change_) window->shell->focus_change_(*window, focused);
  }

  static void destroy(GtkWidget* widget, gpointer data) {
    static_cast<Window*>(data)->shell->destroyed(widget);
  }

  // Drops are the page's business, not WebKit's: the view would otherwise navigate to
  // the dropped file. Each handler runs before WebKit's and ends the emission.
  static gboolean drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                              guint time, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->drag_x = x;
    window->drag_y = y;
    // The pointer came back before the idle leave ran. Cancelling it while drag_inside is still
    // true spares the page a leave and a second enter.
    if (window->pending_leave) {
      g_source_remove(window->pending_leave);
      window->pending_leave = 0;
    }
    if (!window->drag_inside) {
      window->drag_inside = true;
      // The list is empty here because the file names are not asked for until the drop.
      window->shell->emit_to(window->label, "drag-enter",
                             {{"paths", nlohmann::json::array()}, {"position", drag_position(*window)}});
    }
    window->shell->emit_to(window->label, "drag-over", {{"position", drag_position(*window)}});
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
  }

  // GTK emits drag-leave ahead of drag-drop as well, so the page's event waits for an idle turn
  // that a drop or a new motion can cancel. Sent at once, it would tell the page that the drag had
  // gone just before each drop.
  static void drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* window = static_cast<Window*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (!window->drag_inside || window->pending_leave) return;
    window->pending_leave = g_idle_add(
        [](gpointer held) -> gboolean {
          auto* later = static_cast<Window*>(held);
          // Cleared before the source ends, so that no later g_source_remove is given an id that
          // no longer exists.
          later->pending_leave = 0;
          later->drag_inside = false;
          later->shell->emit_to(later->label, "drag-leave", nullptr);
          return G_SOURCE_REMOVE;
        },
        window);
  }

  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                            gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (window->pending_leave) {
      g_source_remove(window->pending_leave);
      window->pending_leave = 0;
    }
    window->drag_x = x;
    window->drag_y = y;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    // Only asks for the data; it arrives in drag_data_received, which finishes the drag and tells
    // the page.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                 GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* window = static_cast<Window*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    nlohmann::json paths = nlohmann::json::array();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** uri = uris; uri && *uri; ++uri) {
      // Gives null for an address that is not a local file, such as an https link, and that entry
      // is left out of the list.
      gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
      if (path) paths.push_back(path);
      g_free(path);
    }
    g_strfreev(uris);
    // Lets the next drag begin with a fresh drag-enter; a completed drop sends no drag-leave.
    window->drag_inside = false;
    // Must stay ahead of the event below, which moves paths away. A drop without a single local
    // file is reported to its source as failed.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    window->shell->emit_to(window->label, "drag-drop",
                           {{"paths", std::move(paths)}, {"position", drag_position(*window)}});
  }
};

// Sizes and styles go by label; "transfer-popup-7" matches on its first 15 characters. An unknown
// label keeps WindowLayout's defaults apart from the label, address and title set here.
WindowLayout window_layout_for(std::string_view label, std::string_view page) {
  WindowLayout layout;
  layout.label = label;
  layout.url = local_url(page);
  layout.title = "Veltrino";
  if (label == "main") {
    layout.width = 380;
    layout.height = 580;
    layout.min_width = 320;
    layout.min_height = 480;
    layout.decorated = false;
    // The page still loads while the window is hidden, so raise can show it later.
    layout.visible = false;
    layout.centred = true;
  } else if (label == "tray-popover") {
    layout.width = 380;
    layout.height = 580;
    layout.decorated = false;
    layout.transparent = true;
  } else if (label.substr(0, 15) == "transfer-popup-") {
    layout.width = 400;
    layout.height = 160;
    layout.decorated = false;
    layout.transparent = true;
  }
  return layout;
}

Shell::Shell(GtkApplication* application, CommandRouter& router, const std::filesystem::path& data_dir,
             std::span<const EmbeddedAsset> assets)
    : application_(application), router_(router), context_(data_dir, assets),
      bridge_script_(embedded_bridge_script) {}

Shell::~Shell() {
  // Destroying a window re-enters destroyed(); take the map out first.
  auto windows = std::move(windows_);
  for (auto& [label, window] : windows) {
    if (window->pending_leave) g_source_remove(window->pending_leave);
    // Taking off the window's handlers, the destroy handler among them, keeps this teardown from
    // reaching destroyed(). The Window objects live until the local map goes out of scope.
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    gtk_widget_destroy(GTK_WIDGET(window->window));
  }
}

// A label already in use returns its window unchanged and ignores the new layout. The reference
// stays good until that window is destroyed, because the map holds a pointer to the Window and not
// the object itself.
Window& Shell::create(const WindowLayout& layout) {
  if (Window* existing = find(layout.label)) return *existing;
  auto window = std::make_unique<Window>();
  window->label = layout.label;
  window->shell = this;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script must evaluate to a function, which is called here with the window's label.
  // Dumping the label as JSON quotes and escapes it: main is passed as ("main").
  const std::string bridge = bridge_script_ + "(" + nlohmann::json(layout.label).dump() + ");";
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  // The part after "::" must equal kHandlerName, or messages would not reach the callback.
  g_signal_connect(content, "script-message-with-reply-received::veltrino",
                   G_CALLBACK(&ShellCallbacks::message), window.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The web context and content manager can only be given at construction, so the view is built
  // through its properties.
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
  // The view holds its own references, so the ones from creation are released.
  g_object_unref(settings);
  g_object_unref(content);

  window->window = GTK_WINDOW(gtk_application_window_new(application_));
  gtk_window_set_title(window->window, layout.title.c_str());
  gtk_window_set_default_size(window->window, layout.width, layout.height);
  if (layout.min_width > 0 || layout.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = layout.min_width;
    geometry.min_height = layout.min_height;
    gtk_window_set_geometry_hints(window->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window->window, layout.decorated);
  if (layout.centred) gtk_window_set_position(window->window, GTK_WIN_POS_CENTER);
  // Transparency takes an RGBA visual, a window GTK does not paint and a clear page background.
  // The visual has to be set before the window is realised, hence before it is shown; a screen
  // without one skips just that step.
  if (layout.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window->window));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(GTK_WIDGET(window->window), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window->window), TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(window->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));

  g_signal_connect(window->view, "decide-policy", G_CALLBACK(&ShellCallbacks::decide_policy), nullptr);
  g_signal_connect(window->view, "drag-motion", G_CALLBACK(&ShellCallbacks::drag_motion), window.get());
  g_signal_connect(window->view, "drag-leave", G_CALLBACK(&ShellCallbacks::drag_leave), window.get());
  g_signal_connect(window->view, "drag-drop", G_CALLBACK(&ShellCallbacks::drag_drop), window.get());
  g_signal_connect(window->view, "drag-data-received", G_CALLBACK(&ShellCallbacks::drag_data_received),
                   window.get());
  g_signal_connect(window->window, "delete-event", G_CALLBACK(&ShellCallbacks::delete_event), window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(&ShellCallbacks::destroy), window.get());
  g_signal_connect(window->window, "notify::is-active", G_CALLBACK(&ShellCallbacks::active_changed),
                   window.get());

  // Loading comes after the handlers are connected, so that the first navigation already passes
  // decide_policy.
  webkit_web_view_load_uri(window->view, layout.url.c_str());
  // Shown even when the window stays hidden, so that showing the window later is enough.
  gtk_widget_show(GTK_WIDGET(window->view));
  if (layout.visible) gtk_widget_show(GTK_WIDGET(window->window));
  // Taken before the move, which leaves window null.
  Window& created = *window;
  windows_.emplace(layout.label, std::move(window));
  return created;
}

Window* Shell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

// The destroy signal reaches destroyed() within this call, so the Window is freed by the time it
// returns and pointers to it from find must not be used afterwards. An unknown label does nothing.
void Shell::close(std::string_view label) {
  if (Window* window = find(label)) gtk_widget_destroy(GTK_WIDGET(window->window));
}

void Shell::destroyed(GtkWidget* widget) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (GTK_WIDGET(it->second->window) == widget) {
      // The idle source holds a raw pointer to this Window and would run after it was freed.
      if (it->second->pending_leave) g_source_remove(it->second->pending_leave);
      // Nothing of a window that goes may call back into its entry.
      g_signal_handlers_disconnect_by_data(it->second->window, it->second.get());
      g_signal_handlers_disconnect_by_data(it->second->view, it->second.get());
      windows_.erase(it);
      // The erase has made the iterator invalid, so the loop must not go on.
      return;
    }
  }
}

void Shell::emit(std::string_view event, const nlohmann::json& payload) {
  for (const auto& [label, window] : windows_) emit_to(label, event, payload);
}

// True means that the script was handed to the view, not that the page has acted on it. A page
// without the bridge object skips the call. For drag-leave the script ends in
// _dispatch("drag-leave", null).
bool Shell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  Window* window = find(label);
  if (!window) return false;
  const std::string script = "window.__VELTRINO__ && window.__VELTRINO__._dispatch(" +
                             dump(nlohmann::json(std::string(event))) + ", " + dump(payload) + ")";
  // Calls on one view run in the order they were made.
  webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return true;
}

void Shell::raise(std::string_view label) {
  Window* window = find(label);
  if (!window) return;
  gtk_widget_show(GTK_WIDGET(window->window));
  gtk_window_deiconify(window->window);
  // Holding the window above the others while it is presented lifts it even where the window
  // manager would not; the flag is cleared at once so that it does not stay on top.
  gtk_window_set_keep_above(window->window, TRUE);
  gtk_window_present(window->window);
  gtk_window_set_keep_above(window->window, FALSE);
}

// Called on the main loop's own thread, this may run the work before it returns; from another
// thread the work is queued. The function is copied to the heap and deleted by the destroy
// notifier once it has run. std::function needs copyable closures, so those above capture plain
// pointers.
void Shell::post(std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace orb::gui::windows
