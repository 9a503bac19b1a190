/*
 * Reads, writes and removes the send entries that Nautilus, Dolphin and Thunar show: marked shell
 * scripts, a service-menu file and an action inside Thunar's own XML. read_entry turns what is on
 * disk into an EntryOnDisk, or none when there is no entry, and entry_works judges whether it can
 * run. install_entry, remove_entry and relabel_entries change the files, and new content goes
 * through write_file_replacing so that a failed write leaves the old file in place. A Nautilus
 * module in the extension folder takes precedence over the scripts: installing then does nothing
 * and removing is refused.
 */
#include "orb/gui/file_manager/fm_entries.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orb/gui/file_manager/entry_text.h"
#include "orb/proto/utf8.h"
#include "orb/gui/file_manager/thunar_actions.h"

namespace orb::gui::file_manager {
namespace {

FileManagerError io_error(int code) {
  return FileManagerError::file(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

FileManagerError io_error(const std::error_code& error) {
  return FileManagerError::file(error.message() + " (os error " + std::to_string(error.value()) + ")");
}

// The whole file, none when it does not exist.
FmResult<std::optional<std::string>> read_optional(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ENOTDIR means that a parent of the path is a plain file, so the file can't exist there
    // either and counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return tl::unexpected(io_error(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::optional<std::string>(text.str());
}

FmResult<void> remove_if_present(const std::filesystem::path& path) {
  std::error_code error;
  // Removing a path that doesn't exist sets no error, so a file that is already gone counts as
  // success.
  std::filesystem::remove(path, error);
  if (error) return tl::unexpected(io_error(error));
  return {};
}

bool executable_bit(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// The files of the scripts folder that carry our marker.
std::vector<std::filesystem::path> our_scripts(const FmEnvironment& env) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  // A missing scripts folder sets the error and gives an empty loop, which reads as no scripts.
  for (const auto& item : std::filesystem::directory_iterator(nautilus_scripts_dir(env), error)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path());
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    if (second == kScriptMarker) found.push_back(item.path());
  }
  // Directory order is unspecified. Sorting makes read_nautilus pick the same script on each run
  // when several carry the marker.
  std::sort(found.begin(), found.end());
  return found;
}

// `exec '<program>' --send "$@"`: the program in its single quotes, and whether --send follows.
void read_script(const std::string& text, EntryOnDisk& entry) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("exec '", 0) != 0) continue;
    std::string program;
    // Index 5 is the opening quote in "exec '". Each round of the loop takes one quoted part and
    // leaves the index just past its closing quote.
    std::size_t at = 5;
    while (at < line.size() && line[at] == '\'') {
      const std::size_t close = line.find('\'', at + 1);
      // An unclosed quote leaves the program unset, so entry_works later rejects the entry.
      if (close == std::string::npos) return;
      program += line.substr(at + 1, close - at - 1);
      at = close + 1;
      // '\'' joins two quoted parts with a quote between them.
      if (line.compare(at, 3, "\\''") == 0) {
        program += '\'';
        // Skips the backslash and the escaped quote and stops on the third character, which opens
        // the next part. For 'it'\''s' the parts are it, a quote and s, giving it's.
        at += 2;
      }
    }
    entry.program = program;
    entry.has_send = line.compare(at, 7, " --send") == 0;
    return;
  }
}

FmResult<std::optional<EntryOnDisk>> read_nautilus(const FmEnvironment& env) {
  const auto scripts = our_scripts(env);
  if (scripts.empty()) return std::optional<EntryOnDisk>();
  EntryOnDisk entry;
  entry.file = scripts.front();
  // Nautilus shows a script under its file name, so the name is the label and no label is stored
  // in the text.
  entry.label = entry.file.filename().string();
  auto text = read_optional(entry.file);
  if (!text) return tl::unexpected(text.error());
  read_script(text->value_or(""), entry);
  entry.mode_ok = executable_bit(entry.file);
  return std::optional<EntryOnDisk>(std::move(entry));
}

FmResult<std::optional<EntryOnDisk>> read_dolphin(const FmEnvironment& env) {
  EntryOnDisk entry;
  entry.file = dolphin_service_menu_path(env);
  auto text = read_optional(entry.file);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<EntryOnDisk>();
  // A file that GKeyFile can't parse still counts as an entry, with no program and no label, so a
  // repair can find it and write it anew.
  GKeyFile* file = g_key_file_new();
  const std::string group = "Desktop Action " + std::string(kServiceMenuAction);
  if (g_key_file_load_from_data(file, (*text)->data(), (*text)->size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* name = g_key_file_get_string(file, group.c_str(), "Name", nullptr)) {
      entry.label = name;
      g_free(name);
    }
    // The raw value is read here, unlike Name above, because g_key_file_get_string would resolve
    // the escapes before desktop_exec_split sees the text.
    if (gchar* exec = g_key_file_get_value(file, group.c_str(), "Exec", nullptr)) {
      if (auto arguments = desktop_exec_split(exec); arguments && !arguments->empty()) {
        entry.program = arguments->front();
        entry.has_send = std::find(arguments->begin(), arguments->end(), "--send") != arguments->end();
      }
      g_free(exec);
    }
  }
  g_key_file_free(file);
  entry.mode_ok = executable_bit(entry.file);
  return std::optional<EntryOnDisk>(std::move(entry));
}

FileManagerError thunar_unreadable(const FmEnvironment& env, const std::string& reason) {
  return FileManagerError::other("cannot read Thunar's actions in " + thunar_actions_path(env).string() + " (" +
                                 reason + ")");
}

// Gives none both when the actions file is missing and when it holds no action of ours. A file
// that can't be read or searched is an error, so that it isn't mistaken for one without our entry.
// mode_ok keeps its default, as the execute bit has no bearing on this file.
FmResult<std::optional<EntryOnDisk>> read_thunar(const FmEnvironment& env) {
  auto text = read_optional(thunar_actions_path(env));
  if (!text) return tl::unexpected(thunar_unreadable(env, file_manager_error_message(text.error())));
  if (!*text) return std::optional<EntryOnDisk>();
  auto action = thunar_find_action(**text);
  if (!action) return tl::unexpected(thunar_unreadable(env, action.error()));
  if (!*action) return std::optional<EntryOnDisk>();
  EntryOnDisk entry;
  entry.file = thunar_actions_path(env);
  entry.label = (*action)->name;
  if (auto argv = thunar_command_argv((*action)->command, {}); argv && !argv->empty()) {
    entry.program = argv->front();
    // Starts at 1 because the first argument is the program itself.
    for (std::size_t i = 1; i < argv->size(); ++i) entry.has_send = entry.has_send || (*argv)[i] == "--send";
  }
  return std::optional<EntryOnDisk>(std::move(entry));
}

}  // namespace

std::filesystem::path label_file_path(const FmEnvironment& env) { return env.config_home / "veltrino" / "menu-label"; }
std::filesystem::path nautilus_scripts_dir(const FmEnvironment& env) { return env.data_home / "nautilus" / "scripts"; }
std::filesystem::path dolphin_service_menu_path(const FmEnvironment& env) {
  return env.data_home / "kio" / "servicemenus" / "veltrino-send.desktop";
}
std::filesystem::path thunar_actions_path(const FmEnvironment& env) { return env.config_home / "Thunar" / "uca.xml"; }

// None when the extension folder is unknown, which nautilus_module_present reports as no module.
std::optional<std::filesystem::path> nautilus_module_path(const FmEnvironment& env) {
  if (!env.extension_dir) return std::nullopt;
  return *env.extension_dir / kModuleFileName;
}

bool nautilus_module_present(const FmEnvironment& env) {
  auto path = nautilus_module_path(env);
  std::error_code error;
  return path && std::filesystem::exists(*path, error);
}

// Turns any label into a usable file name, falling back to builtin when nothing is left. For
// example, "../a" first becomes two dots, U+2215 and a, then loses the dots, while "..." ends up
// empty and yields builtin.
std::string safe_entry_label(std::string_view label, std::string_view builtin) {
  // A hand-edited label file may hold any bytes; Thunar's actions file is UTF-8 markup,
  // which one stray byte or control character would make unreadable as a whole.
  std::string out;
  for (char c : proto::utf8_lossy(label)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') {
      // A slash would split the name into folders, so a look-alike character takes its place.
      out += "\u2215";
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    }
  }
  // A leading dot would make the script a hidden file.
  const std::size_t first = out.find_first_not_of('.');
  out.erase(0, first == std::string::npos ? out.size() : first);
  return out.empty() ? std::string(builtin) : out;
}

std::optional<std::string> read_label_file(const FmEnvironment& env) {
  auto text = read_optional(label_file_path(env));
  // An unreadable label file is treated like a missing one, so a caller falls back to another
  // label instead of failing.
  if (!text || !*text) return std::nullopt;
  return **text;
}

FmResult<void> write_label_file(const FmEnvironment& env, std::string_view label) {
  return write_file_replacing(label_file_path(env), label, 0644);
}

// Writes to a temporary file and renames it over the path, so a reader sees either the old content
// or the new, not a part of it. Missing parent folders are created. A symbolic link at the path is
// itself replaced, not followed.
FmResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return tl::unexpected(io_error(error));
  // The temporary file sits in the target's folder because rename can't cross file systems.
  // mkstemp fills in the six X characters, which must end the name.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return tl::unexpected(io_error(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t got = write(fd, content.data() + written, content.size() - written);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, since close and unlink may change errno.
      const int code = errno;
      close(fd);
      unlink(temporary.c_str());
      return tl::unexpected(io_error(code));
    }
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
    written += static_cast<std::size_t>(got);
  }
  // mkstemp creates the file with mode 0600, so the wanted mode is set here, and the data is
  // flushed before the rename gives the file its final name.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    const int code = errno;
    close(fd);
    unlink(temporary.c_str());
    return tl::unexpected(io_error(code));
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    unlink(temporary.c_str());
    return tl::unexpected(io_error(code));
  }
  return {};
}

FmResult<std::optional<EntryOnDisk>> read_entry(const FmEnvironment& env, FileManagerKind kind) {
  switch (kind) {
    case FileManagerKind::Nautilus:
      return read_nautilus(env);
    case FileManagerKind::Dolphin:
      return read_dolphin(env);
    case FileManagerKind::Thunar:
      return read_thunar(env);
    default:
      return std::optional<EntryOnDisk>();
  }
}

// True when the entry names a program that this user can execute now, passes --send and has the
// right mode. An entry whose program was deleted or moved therefore fails here even if its own
// file is intact.
bool entry_works(const EntryOnDisk& entry) {
  return entry.program && entry.has_send && entry.mode_ok && access(entry.program->c_str(), X_OK) == 0;
}

// Writes the entry for env.program, replacing one that is already there. For Nautilus the label
// becomes a file name, so it must hold no slash; safe_entry_label makes one that fits.
FmResult<void> install_entry(const FmEnvironment& env, FileManagerKind kind, std::string_view label) {
  const std::string program = env.program.string();
  switch (kind) {
    case FileManagerKind::Nautilus: {
      // The system's module already carries the entry.
      if (nautilus_module_present(env)) return {};
      const auto target = nautilus_scripts_dir(env) / std::string(label);
      // The new script is written before the old ones are removed, so a failed write leaves the
      // earlier entry usable. The loop then deletes marked scripts under other names, which would
      // show up as duplicates.
      if (auto written = write_file_replacing(target, nautilus_script_text(program), 0755); !written) return written;
      for (const auto& other : our_scripts(env)) {
        if (other != target) {
          if (auto removed = remove_if_present(other); !removed) return removed;
        }
      }
      return {};
    }
    case FileManagerKind::Dolphin:
      // The file needs its execute bit: read_dolphin reports it in mode_ok, and without it
      // entry_works fails and a repair rewrites the file.
      return write_file_replacing(dolphin_service_menu_path(env), dolphin_service_menu_text(program, label), 0755);
    case FileManagerKind::Thunar: {
      auto text = read_optional(thunar_actions_path(env));
      if (!text) return tl::unexpected(thunar_unreadable(env, file_manager_error_message(text.error())));
      // A missing file is edited as empty text. On an error the function returns before writing,
      // so an actions file it can't handle stays as it was.
      auto edited = thunar_with_action(text->value_or(""), program, label);
      if (!edited) return tl::unexpected(thunar_unreadable(env, edited.error()));
      return write_file_replacing(thunar_actions_path(env), *edited, 0644);
    }
    default:
      return tl::unexpected(FileManagerError::unsupported());
  }
}

// Removing an entry that isn't there succeeds. With the Nautilus module present even our scripts
// are kept; a caller that wants them gone passes an environment without extension_dir, as
// fm_repair_entries does.
FmResult<void> remove_entry(const FmEnvironment& env, FileManagerKind kind) {
  switch (kind) {
    case FileManagerKind::Nautilus:
      if (nautilus_module_present(env)) return tl::unexpected(FileManagerError::package_owned());
      for (const auto& script : our_scripts(env)) {
        if (auto removed = remove_if_present(script); !removed) return removed;
      }
      return {};
    case FileManagerKind::Dolphin:
      return remove_if_present(dolphin_service_menu_path(env));
    case FileManagerKind::Thunar: {
      auto text = read_optional(thunar_actions_path(env));
      if (!text) return tl::unexpected(thunar_unreadable(env, file_manager_error_message(text.error())));
      if (!*text) return {};
      auto found = thunar_find_action(**text);
      if (!found) return tl::unexpected(thunar_unreadable(env, found.error()));
      // Without an action of ours the file is left alone rather than rewritten.
      if (!*found) return {};
      auto edited = thunar_without_action(**text);
      if (!edited) return tl::unexpected(thunar_unreadable(env, edited.error()));
      return write_file_replacing(thunar_actions_path(env), *edited, 0644);
    }
    default:
      return tl::unexpected(FileManagerError::unsupported());
  }
}

// Gives existing entries the new label and tells whether any changed; it creates none. The first
// error ends the loop, and kinds handled before it keep their new label.
FmResult<bool> relabel_entries(const FmEnvironment& env, std::string_view label) {
  bool changed = false;
  for (FileManagerKind kind : {FileManagerKind::Nautilus, FileManagerKind::Dolphin, FileManagerKind::Thunar}) {
    auto entry = read_entry(env, kind);
    if (!entry) return tl::unexpected(entry.error());
    if (!*entry || (*entry)->label == label) continue;
    if (kind == FileManagerKind::Nautilus) {
      std::error_code error;
      // The label is the file name, so a rename is enough and keeps the script's content and mode.
      std::filesystem::rename((*entry)->file, nautilus_scripts_dir(env) / std::string(label), error);
      if (error) return tl::unexpected(io_error(error));
    } else {
      // The entry keeps the program it names; a repair deals with a stale one.
      FmEnvironment same = env;
      // install_entry writes env.program, so a copy of the environment carries the old program
      // through. If none could be read, the current one is used.
      if ((*entry)->program) same.program = *(*entry)->program;
      if (auto written = install_entry(same, kind, label); !written) return tl::unexpected(written.error());
    }
    changed = true;
  }
  return changed;
}

}  // namespace orb::gui::file_manager
