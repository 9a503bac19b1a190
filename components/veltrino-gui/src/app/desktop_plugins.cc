/*
 * Serves three of the page's plugins: opening a target with the desktop's default handler, the
 * native file chooser, and the login entry. Each handle() returns false for a command it does not
 * know, before touching the reply, and true once it has answered or taken over the answer. The
 * dialog is the one that answers later: its reply travels in a DialogRun to dialog_response, which
 * runs when the user closes the chooser.
 */
#include "orb/gui/app/desktop_plugins.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <re2/re2.h>

#include <fmt/format.h>
#include <fstream>
#include <memory>

#include "orb/gui/windows/shell.h"

namespace orb::gui::app {
namespace {

// Missing, non-string and empty values all come back as an empty string, so callers cannot tell
// them apart.
std::string text_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return {};
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: the string "true" or the number 1 gives false.
bool flag_arg(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return false;
  auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// State of one open chooser, handed to the signal connection between show and response.
struct DialogRun {
  windows::Responder reply;
  bool multiple = false;
  bool save = false;
};

// Takes the run back into a unique_ptr, so it is freed on each path; a cancel answers null, not an
// error.
void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    run->reply.ok(nullptr);
  } else if (run->multiple && !run->save) {
    nlohmann::json paths = nlohmann::json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next) {
      paths.push_back(static_cast<const char*>(item->data));
    }
    // The list and its strings belong to the caller; the JSON array holds copies.
    g_slist_free_full(names, g_free);
    run->reply.ok(paths);
  } else {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    run->reply.ok(name ? nlohmann::json(name) : nlohmann::json(nullptr));
    g_free(name);
  }
  // Drops the reference that gtk_file_chooser_native_new returned, which kept the dialog alive
  // while it was shown.
  g_object_unref(dialog);
}

}  // namespace

bool shell_open_allowed(std::string_view target) {
  static const RE2 pattern{std::string(kShellOpenPattern)};
  // A partial match may begin anywhere in the target, so only the pattern's own anchors can tie it
  // to the whole text.
  return RE2::PartialMatch(re2::StringPiece(target.data(), target.size()), pattern);
}

std::string shell_open_refusal_text() {
  return fmt::format("argument 0 does not match {}", kShellOpenPattern);
}

bool ShellOpenPlugin::handle(std::string_view command, windows::CommandCall& call) {
  if (command != "open") return false;
  windows::Responder reply = std::move(call.reply);
  const std::string target = text_arg(call.args, "path");
  if (!shell_open_allowed(target)) {
    reply.err(shell_open_refusal_text());
    return true;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
    reply.err(error ? error->message : "no handler");
    if (error) g_error_free(error);
    return true;
  }
  reply.ok(nullptr);
  return true;
}

bool DialogPlugin::handle(std::string_view command, windows::CommandCall& call) {
  if (command != "open" && command != "save") return false;
  auto run = std::make_unique<DialogRun>();
  run->reply = std::move(call.reply);
  run->save = command == "save";
  run->multiple = flag_arg(call.args, "multiple");
  const bool directory = flag_arg(call.args, "directory");
  std::string title = text_arg(call.args, "title");
  GtkFileChooserAction action = run->save    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  windows::Window* parent = shell_.find(call.window_label);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? nullptr : title.c_str(), parent ? parent->window : nullptr, action, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, run->multiple && !run->save);
  const std::string default_path = text_arg(call.args, "defaultPath");
  // For a save, "/tmp/a.txt" gives the folder /tmp and the suggested name a.txt; a bare "a.txt"
  // sets the name alone.
  if (run->save && !default_path.empty()) {
    const std::filesystem::path path(default_path);
    if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (!default_path.empty() && (!directory || std::filesystem::is_directory(default_path))) {
    // A folder choice gets here only if its default exists as a directory; otherwise the branch
    // below starts it at home.
    gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
  } else if (directory) {
    // Without a folder to start in, the dialog shows recent files, where a typed folder
    // is never taken and nothing can be chosen.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // From here dialog_response owns the run, so nothing may read it after the release.
  g_signal_connect(dialog, "response", G_CALLBACK(&dialog_response), run.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

bool AutostartPlugin::handle(std::string_view command, windows::CommandCall& call) {
  tl::expected<void, std::string> changed;
  if (command == "is_enabled") {
    auto enabled = facility_.is_enabled();
    if (!enabled) {
      call.reply.err(enabled.error());
    } else {
      call.reply.ok(*enabled);
    }
    return true;
  }
  if (command == "enable") {
    changed = facility_.enable();
  } else if (command == "disable") {
    changed = facility_.disable();
  } else {
    return false;
  }
  if (!changed) {
    call.reply.err(changed.error());
  } else {
    call.reply.ok(nullptr);
  }
  return true;
}

}  // namespace orb::gui::app
