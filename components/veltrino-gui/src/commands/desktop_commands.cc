/*
 * Answers four page commands: switching and asking autostart, revealing a path in its folder and
 * opening a path. Each handler moves the call into shared ownership and starts `run_frame`, which
 * awaits the command's body and sends the reply. The autostart bodies work on the executor itself;
 * the path bodies read their argument there and hand the GLib and bus calls to the `blocking` pool
 * through `blocking_job`, since those may wait for seconds.
 */
#include "orb/gui/commands/desktop_commands.h"

#include <gio/gio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>

#include "orb/gui/commands/command_args.h"
#include "orb/rt/blocking.h"

namespace orb::gui::commands {
namespace {

namespace asio = boost::asio;

// Serves as both the bus name and the interface name in the `ShowItems` call.
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
// A file manager that does not answer within this long is taken as failed.
constexpr int kBusCallMilliseconds = 10000;

// `prefix` and GLib's message; the error is freed.
tl::unexpected<std::string> failed(const char* prefix, GError* error) {
  // The text is copied before the error is freed, since the message belongs to it.
  std::string text = std::string(prefix) + (error ? error->message : "unknown error");
  g_clear_error(&error);
  return tl::unexpected(std::move(text));
}

// Text that GLib allocates goes back through `g_free`, not `delete`.
struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeText>;

// Whether a program owns `name` on `bus`; false when the bus cannot say.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMilliseconds, nullptr,
      nullptr);
  if (!answer) return false;
  // The "b" format writes a `gboolean`, which is wider than `bool`.
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

tl::expected<void, std::string> launch_default(const gchar* uri, const char* prefix) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return failed(prefix, error);
  return {};
}

using Body = asio::awaitable<tl::expected<nlohmann::json, std::string>> (*)(
    const windows::CommandCall&, asio::thread_pool&, const windows::AutostartFacility&);

asio::awaitable<tl::expected<nlohmann::json, std::string>> set_autostart(
    const windows::CommandCall& call, asio::thread_pool&, const windows::AutostartFacility& autostart) {
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) co_return tl::unexpected(enabled.error());
  auto changed = *enabled ? autostart.enable() : autostart.disable();
  if (!changed) {
    co_return tl::unexpected((*enabled ? "failed to enable autostart: " : "failed to disable autostart: ") +
                             changed.error());
  }
  co_return nlohmann::json(nullptr);
}

asio::awaitable<tl::expected<nlohmann::json, std::string>> get_autostart(
    const windows::CommandCall&, asio::thread_pool&, const windows::AutostartFacility& autostart) {
  auto enabled = autostart.is_enabled();
  if (!enabled) co_return tl::unexpected("autostart check failed: " + enabled.error());
  co_return nlohmann::json(*enabled);
}

// One blocking job; a job that threw or never ran answers "{task} failed: {}".
template <class Job>
asio::awaitable<tl::expected<nlohmann::json, std::string>> blocking_job(asio::thread_pool& blocking, Job job,
                                                                        const char* task) {
  auto outcome = co_await rt::run_blocking(blocking, std::move(job));
  // There are two layers: the outer result says whether the job ran through, the inner one is the
  // job's own. The inner error passes unchanged, because the job has already put its prefix on it.
  if (!outcome) co_return tl::unexpected(std::string(task) + " failed: " + outcome.error().display());
  if (!*outcome) co_return tl::unexpected(outcome->error());
  co_return nlohmann::json(nullptr);
}

asio::awaitable<tl::expected<nlohmann::json, std::string>> reveal_in_folder(
    const windows::CommandCall& call, asio::thread_pool& blocking, const windows::AutostartFacility&) {
  auto path = arg_text(call, "path");
  if (!path) co_return tl::unexpected(path.error());
  // The job takes its own copy of the path, as it runs on a pool thread.
  auto job = [path = *path] { return reveal_path_in_folder(path); };
  co_return co_await blocking_job(blocking, std::move(job), "reveal task");
}

asio::awaitable<tl::expected<nlohmann::json, std::string>> open_path(
    const windows::CommandCall& call, asio::thread_pool& blocking, const windows::AutostartFacility&) {
  auto path = arg_text(call, "path");
  if (!path) co_return tl::unexpected(path.error());
  auto job = [path = *path] { return open_path_with_default(path); };
  co_return co_await blocking_job(blocking, std::move(job), "open task");
}

// `call` is held by value so that it outlives each suspension; the body sees it only as a
// reference.
asio::awaitable<void> run_frame(std::shared_ptr<windows::CommandCall> call, asio::thread_pool& blocking,
                                const windows::AutostartFacility& autostart, Body body) {
  tl::expected<nlohmann::json, std::string> outcome = tl::unexpected(std::string());
  try {
    outcome = co_await body(*call, blocking, autostart);
  } catch (const std::exception& failure) {
    // `asio::detached` drops an exception, so it is turned into an error here for the page to be
    // answered.
    outcome = tl::unexpected("command " + call->command + " failed: " + failure.what());
  }
  if (outcome) {
    call->reply.ok(*outcome);
  } else {
    call->reply.err(outcome.error());
  }
}

}  // namespace

// Blocks, so it belongs on the pool. A file manager already on the bus is asked to show the item;
// if that call fails, the error is returned and the folder is not opened instead.
tl::expected<void, std::string> reveal_path_in_folder(const std::string& path) {
  constexpr const char* kFailed = "failed to reveal in folder: ";
  GError* error = nullptr;
  OwnedText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return failed(kFailed, error);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The owner is checked first because a call to an unowned name could make the bus start a file
  // manager.
  if (bus && name_has_owner(bus, kFileManagerName)) {
    // The `^as` format reads the array up to its null entry.
    const gchar* uris[] = {uri.get(), nullptr};
    GVariant* shown = g_dbus_connection_call_sync(
        bus, kFileManagerName, "/org/freedesktop/FileManager1", kFileManagerName, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallMilliseconds, nullptr,
        &error);
    // Given back before the result is looked at, so both exits below have released it.
    g_object_unref(bus);
    if (!shown) return failed(kFailed, error);
    g_variant_unref(shown);
    return {};
  }
  if (bus) g_object_unref(bus);
  // No file manager on the bus: the folder that holds the path, in its default application.
  OwnedText parent(g_path_get_dirname(path.c_str()));
  OwnedText folder_uri(g_filename_to_uri(parent.get(), nullptr, &error));
  if (!folder_uri) return failed(kFailed, error);
  return launch_default(folder_uri.get(), kFailed);
}

// Like `reveal_path_in_folder` it needs an absolute path and may block, so `open_path` runs it on
// the pool.
tl::expected<void, std::string> open_path_with_default(const std::string& path) {
  constexpr const char* kFailed = "failed to open path: ";
  GError* error = nullptr;
  OwnedText uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return failed(kFailed, error);
  return launch_default(uri.get(), kFailed);
}

// `blocking` and `autostart` are captured by reference and have to outlive the registered handlers
// and the coroutines they start.
void register_desktop_commands(app::CommandDispatcher& dispatcher, asio::any_io_executor executor,
                               asio::thread_pool& blocking, const windows::AutostartFacility& autostart) {
  const std::pair<std::string_view, Body> table[] = {
      {"set_autostart", set_autostart},
      {"get_autostart", get_autostart},
      {"reveal_in_folder", reveal_in_folder},
      {"open_path", open_path},
  };
  for (const auto& entry : table) {
    // Copied out, since `table` ends with this function while the handlers stay.
    Body body = entry.second;
    dispatcher.register_handler(entry.first, [executor, &blocking, &autostart, body](windows::CommandCall call) {
      auto owned = std::make_shared<windows::CommandCall>(std::move(call));
      asio::co_spawn(executor, run_frame(owned, blocking, autostart, body), asio::detached);
    });
  }
}

}  // namespace orb::gui::commands
