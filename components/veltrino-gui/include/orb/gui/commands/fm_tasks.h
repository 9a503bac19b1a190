// The file-manager commands' work, each one blocking job: take the file-manager lock,
// collect the environment, do the one operation, log its outcome and answer the report
// read afterwards (or the error's text). The lock makes every operation of the program
// strictly one after the other, the start's repair included, so a status asked during an
// install answers after it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "orb/gui/file_manager/fm_environment.h"
#include "orb/gui/file_manager/fm_records.h"

namespace orb::gui::commands {

inline constexpr std::string_view kFmLogTarget = "veltrino::fm_integration";

std::mutex& fm_lock();

// How a task collects its environment, and the locale it labels entries in when the
// command names no language.
struct FmContext {
  std::function<file_manager::FmResult<file_manager::FmEnvironment>()> probe;
  std::optional<std::string> locale;
};
// The process's own environment and locale.
FmContext fm_process_context();

// The report's JSON text, or the error's text.
using FmTaskResult = tl::expected<std::string, std::string>;

FmTaskResult fm_status_task(const FmContext& context);
FmTaskResult fm_install_task(const FmContext& context, file_manager::FileManagerKind kind,
                             std::optional<std::string> language);
FmTaskResult fm_remove_task(const FmContext& context, file_manager::FileManagerKind kind);
FmTaskResult fm_relabel_task(const FmContext& context, const std::string& language);
FmTaskResult fm_install_package_task(file_manager::FileManagerKind kind);
// Logs "file-manager entry repair failed" when it cannot repair; never fails otherwise.
void fm_repair_task_body(const FmContext& context);

// "fileManager.entryLabel" in the language chosen from `language`, else `locale`.
std::string fm_entry_label(std::optional<std::string_view> language, std::optional<std::string_view> locale);

}  // namespace orb::gui::commands
