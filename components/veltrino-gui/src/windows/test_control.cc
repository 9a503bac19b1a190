/*
 * Lets another process drive the GUI's windows through a Unix socket, with one JSON object per
 * line in each direction. The constructor opens the socket named by an environment variable, and
 * incoming gives each accepted connection a heap Session that travels as user data through the
 * GLib callbacks. From there control runs in a loop: read_next starts an asynchronous read,
 * line_read passes the text to handle_line, and answer writes the reply and starts the next read.
 * A request is therefore read only after the one before it was answered. The loop ends in
 * close_session when a read gives no line.
 */
#include "orb/gui/windows/test_control.h"

#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <jsc/jsc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "orb/log/log.h"

namespace orb::gui::windows {
namespace {

constexpr std::string_view kLogTarget = "veltrino::test_control";

// One client connection: reads lines, answers each in order.
struct Session {
  Shell* shell;
  GSocketConnection* connection;
  GDataInputStream* input;
  // Borrowed from the connection, which owns its output stream, so close_session releases input
  // and connection but not this.
  GOutputStream* output;
};

void read_next(Session* session);

// Called from line_read alone, when neither a read nor an evaluation still holds the session
// pointer. The session is gone afterwards.
void close_session(Session* session) {
  g_object_unref(session->input);
  g_io_stream_close(G_IO_STREAM(session->connection), nullptr, nullptr);
  g_object_unref(session->connection);
  delete session;
}

void answer(Session* session, const nlohmann::json& envelope) {
  // Indent -1 keeps the JSON on one line, as the newline marks the end of a reply. The replace
  // handler swaps invalid UTF-8 for U+FFFD, where the default would throw inside a GLib callback.
  const std::string line =
      envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  g_output_stream_write_all(session->output, line.data(), line.size(), nullptr, nullptr, nullptr);
  read_next(session);
}

nlohmann::json window_snapshot(Shell& shell) {
  nlohmann::json windows = nlohmann::json::array();
  for (const std::string& label : shell.labels()) {
    Window* window = shell.find(label);
    gint x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window->window, &x, &y);
    gtk_window_get_size(window->window, &width, &height);
    const char* uri = webkit_web_view_get_uri(window->view);
    // The X window, for tools that act on it (0 before it was first shown).
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window->window));
    // On a GDK backend other than X11 the native window fails the type check and the id is 0 as
    // well.
    const unsigned long xid = native && GDK_IS_X11_WINDOW(native) ? gdk_x11_window_get_xid(native) : 0;
    windows.push_back({{"label", label},
                       {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window->window)))},
                       {"focused", static_cast<bool>(gtk_window_is_active(window->window))},
                       {"x", x},
                       {"y", y},
                       {"width", width},
                       {"height", height},
                       {"uri", uri ? uri : ""},
                       {"xid", xid}});
  }
  return windows;
}

// Second half of the "eval" op: the session comes back here as user data. No read was started
// meanwhile, so the session cannot have been closed under it.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<Session*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    answer(session, {{"err", error ? error->message : "evaluation failed"}});
    if (error) g_error_free(error);
    return;
  }
  nlohmann::json out = nullptr;
  // Undefined has no JSON form, so a script that returns nothing is answered with null.
  if (!jsc_value_is_undefined(value)) {
    gchar* json = jsc_value_to_json(value, 0);
    // With exceptions off, text that does not parse gives a discarded value, which the answer
    // below turns into null.
    if (json) out = nlohmann::json::parse(json, nullptr, false);
    g_free(json);
  }
  g_object_unref(value);
  answer(session, {{"ok", out.is_discarded() ? nlohmann::json(nullptr) : out}});
}

// Each path must end in exactly one answer, or pass the session on to evaluated, because answer is
// what starts the next read. A path without it would leave the client waiting for good.
void handle_line(Session* session, const std::string& line) {
  const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    answer(session, {{"err", "malformed request"}});
    return;
  }
  const std::string op = request["op"];
  if (op == "snapshot") {
    answer(session, {{"ok", window_snapshot(*session->shell)}});
    return;
  }
  const std::string label = request.value("label", "");
  if (op == "open") {
    Window& window = session->shell->create(window_layout_for(label, request.value("url", "index.html")));
    gtk_widget_show(GTK_WIDGET(window.window));
    answer(session, {{"ok", nullptr}});
    return;
  }
  if (op == "emit") {
    // The shell's own emit, `count` times in a row: each one evaluation in the page.
    const int count = request.value("count", 1);
    const std::string event = request.value("event", "");
    const nlohmann::json payload = request.contains("payload") ? request["payload"] : nlohmann::json();
    bool reached = true;
    // Stops at the first emit that finds no window: count 3 with an unknown label makes one call
    // and answers an error. A count of 0 makes no call and answers ok, whatever the label.
    for (int i = 0; i < count && reached; ++i) reached = session->shell->emit_to(label, event, payload);
    answer(session, reached ? nlohmann::json{{"ok", nullptr}} : nlohmann::json{{"err", "window not found"}});
    return;
  }
  if (op == "eval") {
    Window* window = session->shell->find(label);
    if (!window) {
      answer(session, {{"err", "window not found"}});
      return;
    }
    const std::string body = request.value("body", "");
    // The text is run as a function body, so it needs its own return to hand a value back, and it
    // may use await. The answer is sent later, from evaluated.
    webkit_web_view_call_async_javascript_function(window->view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, &evaluated, session);
    return;
  }
  answer(session, {{"err", "unknown op"}});
}

void line_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* session = static_cast<Session*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length,
                                                         nullptr);
  // Null stands for the end of the stream and for a failed read alike. An empty line is not null:
  // it goes on to handle_line and is answered as malformed.
  if (!line) {
    close_session(session);
    return;
  }
  std::string text(line, length);
  g_free(line);
  handle_line(session, text);
}

// A GLib input stream allows one pending operation at a time, so call this only when the previous
// read has finished.
void read_next(Session* session) {
  g_data_input_stream_read_line_async(session->input, G_PRIORITY_DEFAULT, nullptr, &line_read, session);
}

}  // namespace

TestControl::TestControl(Shell& shell) : shell_(shell) {
  const char* path = std::getenv(kTestControlVariable);
  if (!path || !*path) return;
  path_ = path;
  // A socket file left over from an earlier run would make the bind fail with "address in use".
  unlink(path);
  GSocketAddress* address = g_unix_socket_address_new(path);
  service_ = g_socket_service_new();
  GError* error = nullptr;
  // The bind creates the file, and this mask has it start with owner access only: 0777 without
  // 0177 is 0600. The mask belongs to the whole process, so it is put back right after the bind.
  const mode_t previous = umask(0177);
  const gboolean bound = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address,
                                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT,
                                                       nullptr, nullptr, &error);
  umask(previous);
  g_object_unref(address);
  if (!bound) {
    log::error(kLogTarget, "test control socket not opened", {{"error", error->message}});
    g_error_free(error);
    g_object_unref(service_);
    // Null tells the destructor that there is nothing to stop and no socket file to remove.
    service_ = nullptr;
    return;
  }
  chmod(path, 0600);
  g_signal_connect(service_, "incoming", G_CALLBACK(&TestControl::incoming), this);
  g_socket_service_start(service_);
}

TestControl::~TestControl() {
  if (!service_) return;
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
  unlink(path_.c_str());
}

// Runs for each new connection and compares the peer's user id with the program's own; a peer
// without readable credentials is refused too. TRUE ends the handling of the signal in both cases.
gboolean TestControl::incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* control = static_cast<TestControl*>(self);
  GCredentials* credentials =
      g_socket_get_credentials(g_socket_connection_get_socket(connection), nullptr);
  const bool same_user =
      credentials && g_credentials_get_unix_user(credentials, nullptr) == getuid();
  if (credentials) g_object_unref(credentials);
  if (!same_user) {
    log::warn(kLogTarget, "test control peer refused");
    return TRUE;
  }
  // The session takes its own reference, since the service drops its one after the signal and the
  // session lives on across callbacks.
  auto* session = new Session{&control->shell_, G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr,
                              g_io_stream_get_output_stream(G_IO_STREAM(connection))};
  session->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  read_next(session);
  return TRUE;
}

}  // namespace orb::gui::windows
