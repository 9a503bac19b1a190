/*
 * Runs the desktop program from start to exit. gui_main sets up logging, crash reporting and the
 * configuration, then enters the GTK loop, where on_command_line builds the GuiApp for the first
 * start and passes later command lines to it. GuiApp wires page commands through the router to
 * plugins or the dispatcher, and builds the tray, the main window and the service link. Windows
 * are driven on the main loop, while runtime_ runs coroutines and the service link has its own
 * blocking pool. Shutdown destroys the GuiApp before the application object is released.
 */
#include "orb/gui/app/gui_main.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/commands/desktop_commands.h"
#include "orb/gui/commands/fm_commands.h"
#include "orb/gui/app/crash_reporting.h"
#include "orb/gui/app/desktop_plugins.h"
#include "orb/gui/app/gui_args.h"
#include "orb/gui/app/gui_config.h"
#include "orb/gui/commands/pending_send.h"
#include "orb/gui/commands/popup_commands.h"
#include "orb/gui/commands/service_commands.h"
#include "orb/gui/commands/update_commands.h"
#include "orb/gui/file_manager/fm_environment.h"
#include "orb/gui/popups/popup_windows.h"
#include "orb/gui/tray/main_window_events.h"
#include "orb/gui/tray/status_notifier_item.h"
#include "orb/gui/tray/tray_menu.h"
#include "orb/gui/tray/tray_popover.h"
#include "orb/gui/tray/tray_refresh.h"
#include "orb/gui/link/locale_env.h"
#include "orb/gui/link/tray_label.h"
#include "orb/gui/updater/app_updater.h"
#include "orb/gui/updater/update_check.h"
#include "orb/gui/updater/update_install.h"
#include "orb/gui/updater/update_tray_item.h"
#include "orb/proto/process_environment.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include "orb/gui/windows/shell.h"
#include "orb/gui/windows/shell_plugins.h"
#include "orb/gui/windows/test_control.h"
#include "orb/log/console_sink.h"
#include "orb/log/log.h"
#include "service_link.h"
#include "tray_update_menu.h"
#include "update_restart.h"

namespace orb::gui::app {
namespace {

constexpr std::string_view kLogTarget = "veltrino";

// The precision argument is needed because a string_view need not end in a null byte.
[[noreturn]] void fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

std::filesystem::path own_program() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("veltrino") : path;
}

// Everything the run owns. It exists from the set-up on; the first command line creates
// it, later ones reach it through on_second_instance.
class GuiApp {
 public:
  GuiApp(GtkApplication* application, const GuiConfig& config, std::vector<std::string> paths,
         bool minimized, std::vector<std::string> start_arguments)
      : start_arguments_(std::move(start_arguments)),
        runtime_(2),
        pending_send_(std::move(paths)),
        dispatcher_(pending_send_,
                    [this](std::function<void()> task) { boost::asio::post(runtime_, std::move(task)); }),
        shell_(application, router_,
               std::filesystem::path(g_get_user_data_dir()) / "veltrino" / "webview",
               windows::embedded_assets()),
        window_plugin_(shell_),
        event_plugin_(shell_),
        dialog_plugin_(shell_),
        // The login entry survives updates: it names the updater's stable link.
        autostart_(file_manager::stable_program_path(own_program())),
        autostart_plugin_(autostart_),
        test_control_(shell_),
        popups_(shell_),
        service_link_(runtime_, shell_, popups_) {
    // Plugins and commands are registered before setup creates the main window, so its page finds
    // them from its first call.
    router_.add_plugin("window", window_plugin_);
    router_.add_plugin("event", event_plugin_);
    router_.add_plugin("shell", shell_open_plugin_);
    router_.add_plugin("dialog", dialog_plugin_);
    router_.add_plugin("autostart", autostart_plugin_);
    router_.set_app_commands([this](windows::CommandCall& call) { return dispatcher_.dispatch(call); });
    register_commands(application);
    setup(config, minimized);
  }

  // The event bridge never ends by itself: the runtime is stopped, not drained.
  ~GuiApp() {
    // A refresh pass waiting for the main loop, which runs no more, gives up.
    if (tray_menu_) tray_menu_->detach();
    // The checks end while the runtime and the members their callbacks use still exist.
    update_checks_.reset();
    // stop() abandons queued work and join() waits for what is running, so no runtime handler
    // still uses the members when they are destroyed.
    runtime_.stop();
    runtime_.join();
  }

  // Paths join the pending list while append_if_open accepts them; once it refuses, they go out as
  // a "share-files" event. The main window is raised either way, even with no paths.
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd) {
    const std::vector<std::string> paths = resolve_send_paths(send_paths_from_args(args), cwd);
    if (!paths.empty() && !pending_send_.append_if_open(paths)) {
      shell_.emit("share-files", {{"paths", paths}});
    }
    shell_.raise("main");
  }

 private:
  void register_commands(GtkApplication* application) {
    dispatcher_.register_handler("quit_app", [application](windows::CommandCall call) {
      // Answered before the quit is posted, so the reply does not depend on an application that is
      // already ending.
      call.reply.ok(nullptr);
      windows::Shell::post([application] { g_application_quit(G_APPLICATION(application)); });
    });
    commands::register_service_commands(dispatcher_, service_link_.requests(), runtime_.get_executor(),
                                        gui_global_flag_store);
    commands::register_desktop_commands(dispatcher_, runtime_.get_executor(), service_link_.blocking(),
                                        autostart_);
    commands::register_fm_commands(dispatcher_, runtime_.get_executor(), service_link_.blocking(),
                                   commands::fm_process_context());
    commands::register_popup_commands(
        dispatcher_, service_link_.requests(), runtime_.get_executor(),
        commands::PopupCommandHost{
            popups_.registry(),
            [this](const std::string& sender, const std::string& text) {
              return service_link_.show_text_popup(sender, text);
            },
            [this] { service_link_.relayout_popups(); }});
    commands::register_update_commands(dispatcher_, service_link_.blocking(), updater_registry_, update_installer());
    // No recorded version gives nullopt; otherwise the state is an object such as {"version":
    // "1.2.0"}.
    dispatcher_.set_update_state([this]() -> std::optional<nlohmann::json> {
      auto version = updater::updater_command_state(updater_registry_);
      if (!version) return std::nullopt;
      return nlohmann::json{{"version", *version}};
    });
  }

  // Passing the names as a callback lets them be read late: register_commands calls this before
  // setup has made tray_, and without a tray only the application id is listed.
  updater::UpdateInstaller update_installer() {
    return updater::versioned_folder_installer(update_restart_plan(start_arguments_, [this] {
      std::vector<std::string> names = {std::string(g_application_get_application_id(G_APPLICATION(shell_.application())))};
      if (tray_) names.push_back(tray_->bus_name());
      return names;
    }));
  }

  // The updater's record with its hooks, then the checks (or the note that they are off).
  void setup_updater() {
    updater::register_app_updater(
        updater_registry_,
        {[this] { return link::daemon_is_busy(service_link_.lifecycle().paths); },
         [this] { return link::stop_daemon_for_update(service_link_.lifecycle()); },
         [](std::string_view version) { return link::update_tray_label(version, proto::process_environment_value); }});
    const bool enabled = updater::updater_enabled(updater::updater_default_enabled(),
                                                  proto::process_environment_value("ORBAPPS_UPDATER"));
    // Copied into the checker factory below, since that may run after this function has returned.
    const auto settings = updater::updater_settings_read(proto::process_environment_value);
    update_checks_ = updater::start_update_checks(
        updater_registry_,
        {[settings] { return updater::UpdateChecker::create(settings); },
         [this](std::string_view name, const nlohmann::json& payload) { (void)service_link_.emit(name, payload); }},
        updater::update_check_timing_read(proto::process_environment_value), enabled);
  }

  // The order matters: the updater record comes first as the tray hooks into it, then the tray,
  // whose outcome decides whether a minimized start may stay hidden, then the window, and the
  // service last, once its event targets exist.
  void setup(const GuiConfig& config, bool minimized) {
    setup_updater();
    bool tray_built = true;
    // No watcher, or no host behind it: nothing of the tray is built this run.
    auto tray = tray::status_notifier_watcher_ready();
    if (tray) {
      const auto locale = link::gui_locale_from_env(proto::process_environment_value);
      tray_menu_ = std::make_unique<tray::TrayMenu>(
          tray::tray_menu_texts(tray::tray_host_name(),
                                i18n::select_language(std::nullopt, locale ? std::optional<std::string_view>(*locale)
                                                                           : std::nullopt)),
          [this](std::string_view id) { on_tray_menu_event(id); });
      auto item = tray::StatusNotifierItem::start(
          tray::builtin_tray_icon(), [this](int x, int y) { tray_popover_.toggle_tray_popover(x, y); });
      if (item) {
        tray_ = std::move(*item);
        updater::updater_tray_hook(updater_registry_, std::make_shared<TrayUpdateMenu>(*tray_menu_), 4);
        tray_refresh_ = std::make_unique<tray::TrayRefresh>(service_link_.requests(), tray_clock_, *tray_menu_, locale,
                                                            tray::TrayRefreshTiming::from(proto::health_policy()));
        // The strand keeps handlers of the refresh task from running at once on the two runtime
        // threads.
        boost::asio::co_spawn(boost::asio::make_strand(runtime_),
                              tray_refresh_->tray_refresh_task(tray_refresh_signal_.subscribe()),
                              boost::asio::detached);
      } else {
        // The item's error replaces the watcher result, so both failures end in the one log branch
        // below; the menu goes too, so a null tray_menu_ means there is no tray.
        tray = tl::unexpected(item.error());
        tray_menu_.reset();
      }
    }
    if (!tray) {
      log::error(kLogTarget, "failed to set up system tray", {{"error", tray.error()}});
      tray_built = false;
    }
    windows::Window& main = shell_.create(config.main_window);
    // Closing the main window hides it; the program lives on until it is quit.
    shell_.on_close_request([this](windows::Window& window) {
      // The && keeps other labels away from the tray handler: for them the answer is false.
      return window.label == "main" && tray::on_main_window_close(shell_, tray_notice_sent_);
    });
    // Every focus change of a window tells the service whether the program is in front; a
    // loss is looked at again a little later, so a move between the program's own
    // windows is no move to the back.
    shell_.on_focus_change(
        [this](windows::Window& window, bool focused) {
          if (window.label == "tray-popover") tray_popover_.on_tray_popover_event(focused);
          service_link_.report_app_foreground(focused);
        });
    // Hidden only when minimized was asked for and the tray exists: minimized without a tray still
    // shows the window, which would otherwise have no icon to bring it back.
    if (!(minimized && tray_built)) gtk_widget_show(GTK_WIDGET(main.window));
    commands::fm_repair_task(service_link_.blocking(), commands::fm_process_context());
    service_link_.daemon_start_task(minimized);
  }

  // Ids outside these branches are ignored. The install and the visibility change are handed to a
  // pool or a coroutine, so the menu callback does not wait for them.
  void on_tray_menu_event(std::string_view id) {
    if (id == updater::kUpdateItemId) {
      // The install may wait seconds: it runs on a blocking worker, nobody waits for it.
      boost::asio::post(service_link_.blocking(), [this] {
        updater::tray_install_task(updater_registry_, update_installer(), [this](std::string_view name) {
          (void)service_link_.emit(name, nullptr);
        });
      });
    } else if (id == "open") {
      tray_popover_.toggle_at_top_right();
    } else if (id == "quit") {
      g_application_quit(G_APPLICATION(shell_.application()));
    } else if (id == "vis_everyone" || id == "vis_contacts" || id == "vis_none") {
      // The service and the log use different words: vis_contacts sends "contacts_only" but logs
      // "contacts only". The last choice can only be vis_none, as the outer condition admits three
      // ids.
      const std::string mode = id == "vis_everyone" ? "everyone" : id == "vis_contacts" ? "contacts_only" : "none";
      const std::string said = id == "vis_everyone" ? "everyone" : id == "vis_contacts" ? "contacts only" : "no one";
      log::info("veltrino::tray", "visibility set to: " + said);
      boost::asio::co_spawn(runtime_, tray::tray_visibility_change_task(service_link_.requests(), mode),
                            boost::asio::detached);
      // The check marks follow once the service has taken the change.
      tray::wake_tray_refresh(tray_refresh_signal_);
    }
  }

  std::vector<std::string> start_arguments_;
  // Declaration order is a rule here: initialisers run top to bottom and later members are built
  // from earlier ones, as dispatcher_ is from pending_send_ and service_link_ from runtime_,
  // shell_ and popups_. Destruction runs the other way, so a user goes before what it uses.
  updater::UpdaterRegistry updater_registry_;
  boost::asio::thread_pool runtime_;
  PendingSend pending_send_;
  CommandDispatcher dispatcher_;
  windows::CommandRouter router_;
  windows::Shell shell_;
  windows::WindowPlugin window_plugin_;
  windows::EventPlugin event_plugin_;
  ShellOpenPlugin shell_open_plugin_;
  DialogPlugin dialog_plugin_;
  windows::AutostartFacility autostart_;
  AutostartPlugin autostart_plugin_;
  windows::TestControl test_control_;
  popups::PopupWindows popups_;
  ServiceLink service_link_;
  std::atomic<bool> tray_notice_sent_{false};
  tray::TrayPopover tray_popover_{shell_};
  std::unique_ptr<tray::TrayMenu> tray_menu_;
  std::unique_ptr<tray::StatusNotifierItem> tray_;
  tray::TrayRefreshSignal tray_refresh_signal_{0};
  rt::SteadyClock tray_clock_;
  // Declared after tray_menu_ and tray_clock_, which it is built from, so it is destroyed before
  // them.
  std::unique_ptr<tray::TrayRefresh> tray_refresh_;
  std::unique_ptr<updater::UpdateCheckTask> update_checks_;
};

// Shared by the two signal handlers through their data pointer; app stays null until the first
// command line arrives.
struct RunState {
  const GuiConfig* config = nullptr;
  std::unique_ptr<GuiApp> app;
};

std::vector<std::string> command_line_args(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  // The strings are copied, so the array GLib handed over can be freed at once.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// Runs in the first process for its own command line and for those that later starts hand over; a
// null app tells the first from the rest.
gint on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto* state = static_cast<RunState*>(data);
  const std::vector<std::string> args = command_line_args(command_line);
  const char* cwd_text = g_application_command_line_get_cwd(command_line);
  // With no known directory, the empty string makes resolve_send_paths leave relative paths as
  // they are.
  const std::string cwd = cwd_text ? cwd_text : "";
  if (!state->app) {
    // The program's own start: the set-up runs once, and the application stays up while
    // every window is hidden.
    g_application_hold(application);
    state->app = std::make_unique<GuiApp>(GTK_APPLICATION(application), *state->config,
                                          resolve_send_paths(send_paths_from_args(args), cwd),
                                          started_minimized(args), args);
  } else {
    state->app->on_second_instance(args, cwd);
  }
  // Becomes the exit status of the process that sent this command line.
  return 0;
}

// Ends the GuiApp while the application object still exists, as the shell was built on it.
void on_shutdown(GApplication*, gpointer data) { static_cast<RunState*>(data)->app.reset(); }

// The configuration is built on a thread with a large stack, as its value is large.
GuiConfig config_on_large_stack() {
  // Lives on this stack and is written by the other thread; the join below makes reading it valid.
  struct Job {
    std::optional<GuiConfig> config;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->config = gui_config_build();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  // Must come before the join: after a failed create, thread holds no valid id.
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // Stays empty unless the thread stored a result.
  if (!job.config) {
    std::fprintf(stderr, "building the application configuration failed\n");
    std::exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

int gui_main(int argc, char** argv) {
  // Runs before init_gui_crash_reporting marks records as pending, so it only switches reporting
  // off and sends nothing; a later store finds the mark.
  gui_global_flag_store(false);
  // Added before the crash reporting and configuration steps so that their log lines can reach
  // stderr; the static keeps the returned value until the process exits.
  static auto console = log::add_sink(std::make_shared<log::ConsoleSink>(
      log::log_filter_from_value(std::getenv(std::string(log::kLogFilterVariable).c_str()),
                                 log::kGuiLogDefault),
      log::console_color_enabled(std::getenv("NO_COLOR"), ::isatty(STDERR_FILENO)),
      [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }));
  // Held in a local until gui_main returns, which is after the application has been released.
  auto crash_guard = init_gui_crash_reporting("veltrino-app", "0.1.5");

  const GuiConfig config = config_on_large_stack();
  RunState state;
  state.config = &config;
  // No GTK before the run: a later start only hands its command line over and needs no
  // display.
  GtkApplication* application =
      gtk_application_new(config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // state is a local, valid for both handlers because the run below ends inside this function.
  g_signal_connect(application, "command-line", G_CALLBACK(&on_command_line), &state);
  g_signal_connect(application, "shutdown", G_CALLBACK(&on_shutdown), &state);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  // Does nothing if on_shutdown already ran; otherwise it makes sure that no GuiApp outlives the
  // application.
  state.app.reset();
  g_object_unref(application);
  return status;
}

}  // namespace orb::gui::app
