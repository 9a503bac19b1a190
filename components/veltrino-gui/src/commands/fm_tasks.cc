/*
 * Runs the file-manager entry operations behind the GUI commands: status, install, remove, relabel
 * and a repair pass. The first four go through one frame that takes the process-wide lock, probes
 * the environment, runs the operation and then returns a fresh serialized report. Errors travel as
 * message text and are also logged by the operation that met them. The repair pass stands apart:
 * it has no caller to answer, so its outcome shows only in the log.
 */
#include "orb/gui/commands/fm_tasks.h"

#include "orb/gui/file_manager/fm_entries.h"
#include "orb/gui/file_manager/fm_repair.h"
#include "orb/gui/file_manager/fm_report.h"
#include "orb/gui/link/locale_env.h"
#include "orb/i18n/i18n.h"
#include "orb/i18n/language.h"
#include "orb/log/log.h"
#include "orb/proto/process_environment.h"

namespace orb::gui::commands {
namespace {

using file_manager::FileManagerError;
using file_manager::FileManagerKind;
using file_manager::FmEnvironment;

// Install and remove give the unsupported error for a kind outside these three, without touching
// the environment.
bool acted_on(FileManagerKind kind) {
  return kind == FileManagerKind::Nautilus || kind == FileManagerKind::Dolphin || kind == FileManagerKind::Thunar;
}

FmTaskResult report_of(const FmEnvironment& env) {
  auto report = file_manager::fm_linux_status(env);
  if (!report) return tl::unexpected(file_manager_error_message(report.error()));
  return file_manager::serialize_file_manager_report(*report);
}

std::string builtin_label() { return i18n::i18n_text(i18n::Language::English, "fileManager.entryLabel"); }

// The common frame: the lock, the environment, the operation, then the report.
template <class Operation>
FmTaskResult framed(const FmContext& context, Operation operation) {
  // Held from the probe through the report, so the report describes the state this operation left.
  // The mutex is not recursive: an operation passed in here must not call fm_lock() or another
  // framed task, or it would deadlock.
  std::lock_guard lock(fm_lock());
  auto env = context.probe();
  if (!env) return tl::unexpected(file_manager_error_message(env.error()));
  // A failed operation ends the task with its own error, and no report is built.
  if (auto done = operation(*env); !done) return tl::unexpected(done.error());
  return report_of(*env);
}

}  // namespace

std::mutex& fm_lock() {
  // A function-local static, so its construction is thread-safe and callers in the process share
  // one mutex.
  static std::mutex lock;
  return lock;
}

FmContext fm_process_context() {
  // The probe is stored as a function and runs anew for each task, while the locale is read once,
  // when the context is made.
  return {[] { return file_manager::fm_environment_probe(); },
          link::gui_locale_from_env(&proto::process_environment_value)};
}

std::string fm_entry_label(std::optional<std::string_view> language, std::optional<std::string_view> locale) {
  return i18n::i18n_text(i18n::select_language(language, locale), "fileManager.entryLabel");
}

FmTaskResult fm_status_task(const FmContext& context) {
  // An operation that does nothing, leaving just the probe and the report.
  return framed(context, [](const FmEnvironment&) -> tl::expected<void, std::string> { return {}; });
}

FmTaskResult fm_install_task(const FmContext& context, FileManagerKind kind, std::optional<std::string> language) {
  const std::string manager = file_manager::file_manager_kind_title(kind);
  // Capturing by reference is sound because framed runs the operation before it returns.
  return framed(context, [&](const FmEnvironment& env) -> tl::expected<void, std::string> {
    // Starts as the unsupported error, which stands unless acted_on lets the kind through.
    file_manager::FmResult<void> done = tl::unexpected(FileManagerError::unsupported());
    if (acted_on(kind)) {
      const std::string label = fm_entry_label(language, context.locale);
      done = file_manager::write_label_file(env, label);
      // The entry is installed only once the label file is written; a failed write keeps its error
      // in done and skips this step. The English label is passed along as the second choice for
      // safe_entry_label.
      if (done) done = file_manager::install_entry(env, kind, file_manager::safe_entry_label(label, builtin_label()));
    }
    if (!done) {
      const std::string error = file_manager_error_message(done.error());
      log::warn(kFmLogTarget, "file-manager entry install failed",
                {{"manager", manager}, {"action", "install"}, {"error", error}});
      return tl::unexpected(error);
    }
    log::info(kFmLogTarget, "file-manager entry installed", {{"manager", manager}, {"action", "install"}});
    return {};
  });
}

FmTaskResult fm_remove_task(const FmContext& context, FileManagerKind kind) {
  const std::string manager = file_manager::file_manager_kind_title(kind);
  return framed(context, [&](const FmEnvironment& env) -> tl::expected<void, std::string> {
    // Both branches must have one type, so the unsupported error is wrapped in FmResult<void>.
    auto done = acted_on(kind) ? file_manager::remove_entry(env, kind)
                               : file_manager::FmResult<void>(tl::unexpected(FileManagerError::unsupported()));
    if (!done) {
      const std::string error = file_manager_error_message(done.error());
      log::warn(kFmLogTarget, "file-manager entry removal failed",
                {{"manager", manager}, {"action", "remove"}, {"error", error}});
      return tl::unexpected(error);
    }
    log::info(kFmLogTarget, "file-manager entry removed", {{"manager", manager}, {"action", "remove"}});
    return {};
  });
}

FmTaskResult fm_relabel_task(const FmContext& context, const std::string& language) {
  return framed(context, [&](const FmEnvironment& env) -> tl::expected<void, std::string> {
    // The label follows the given language alone; context.locale is deliberately not passed,
    // unlike in an install.
    const std::string label = fm_entry_label(language, std::nullopt);
    // Carries two answers: an error if either step failed, otherwise whether relabel_entries
    // changed something.
    file_manager::FmResult<bool> changed = false;
    if (auto written = file_manager::write_label_file(env, label); !written) {
      changed = tl::unexpected(written.error());
    } else {
      changed = file_manager::relabel_entries(env, file_manager::safe_entry_label(label, builtin_label()));
    }
    if (!changed) {
      const std::string error = file_manager_error_message(changed.error());
      log::warn(kFmLogTarget, "file-manager entry relabel failed", {{"action", "relabel"}, {"error", error}});
      return tl::unexpected(error);
    }
    // An unchanged result is still a success and returns the report, but writes no log line.
    if (*changed) {
      log::info(kFmLogTarget, "file-manager entry relabelled", {{"action", "relabel"}, {"language", language}});
    }
    return {};
  });
}

FmTaskResult fm_install_package_task(FileManagerKind kind) {
  // This task always ends in the unsupported error, so it needs neither the lock nor a context.
  const std::string error = file_manager_error_message(FileManagerError::unsupported());
  log::warn(kFmLogTarget, "file-manager package install failed",
            {{"manager", file_manager::file_manager_kind_title(kind)}, {"action", "install_package"}, {"error", error}});
  return tl::unexpected(error);
}

void fm_repair_task_body(const FmContext& context) {
  auto env = context.probe();
  // Holds success for the moment when the probe worked, or the probe's error, so that both kinds
  // of failure reach the single log call below.
  file_manager::FmResult<void> repaired = env ? file_manager::FmResult<void>() : tl::unexpected(env.error());
  if (env) {
    // Taken after the probe and only around the repair itself, whereas framed also probes under
    // the lock.
    std::lock_guard lock(fm_lock());
    repaired = file_manager::fm_repair_entries(*env, fm_entry_label(std::nullopt, context.locale));
  }
  if (!repaired) {
    log::warn("veltrino", "file-manager entry repair failed", {{"error", file_manager_error_message(repaired.error())}});
  }
}

}  // namespace orb::gui::commands
