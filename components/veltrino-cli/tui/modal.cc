/*
 * Edits a one-line text field whose cursor counts characters while the text is stored as UTF-8
 * bytes, so edits first turn the cursor into a byte offset. The field has two side states, a
 * position in the history and a list of path suggestions; an edit that changes the text ends both.
 * Recalled entries and completed paths replace the whole text and put the cursor at its end.
 */
#include "modal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "orb/proto/utf8.h"
#include "orb/term/width.h"
#include "text_util.h"

namespace orb::tui {
namespace {

// The byte offset of character `index` in the text.
std::size_t byte_offset(const std::string& text, std::size_t index) {
  // Walks from the start one code point at a time. An index past the end gives text.size(), so the
  // result is a valid place to insert or cut.
  std::size_t at = 0;
  for (std::size_t i = 0; i < index && at < text.size(); ++i) {
    std::size_t length = 0;
    term::decode_code_point(text, at, length);
    at += length;
  }
  return at;
}

// Leaves the text alone: a recalled entry that gets edited becomes a new draft, and the next step
// to an older entry saves it and starts again from the newest.
void end_browsing(TextInput& input) { input.history_position.reset(); }

void show(TextInput& input, const std::string& text) {
  input.text = text;
  tui_input_cursor_to_end(input);
}

}  // namespace

void tui_input_cursor_to_end(TextInput& input) { input.cursor = cli::char_count(input.text); }

void tui_input_insert_char(TextInput& input, char32_t character) {
  end_browsing(input);
  input.suggestions.reset();
  std::string encoded;
  term::append_utf8(encoded, character);
  input.text.insert(byte_offset(input.text, input.cursor), encoded);
  ++input.cursor;
}

void tui_input_backspace(TextInput& input) {
  if (input.cursor == 0) return;
  end_browsing(input);
  input.suggestions.reset();
  // Both offsets must be taken before the erase and with the old cursor. In "aé" with the cursor
  // at 2 they are 1 and 3, so both bytes of "é" go.
  const std::size_t from = byte_offset(input.text, input.cursor - 1);
  const std::size_t to = byte_offset(input.text, input.cursor);
  input.text.erase(from, to - from);
  --input.cursor;
}

void tui_input_delete(TextInput& input) {
  if (input.cursor >= cli::char_count(input.text)) return;
  end_browsing(input);
  input.suggestions.reset();
  const std::size_t from = byte_offset(input.text, input.cursor);
  const std::size_t to = byte_offset(input.text, input.cursor + 1);
  input.text.erase(from, to - from);
}

void tui_input_handle_key(TextInput& input, const term::KeyEvent& key) {
  using term::KeyCode;
  switch (key.code) {
    case KeyCode::Backspace: return tui_input_backspace(input);
    case KeyCode::Delete: return tui_input_delete(input);
    case KeyCode::Left:
      if (input.cursor > 0) --input.cursor;
      return;
    case KeyCode::Right:
      if (input.cursor < cli::char_count(input.text)) ++input.cursor;
      return;
    case KeyCode::Home: input.cursor = 0; return;
    case KeyCode::End: return tui_input_cursor_to_end(input);
    case KeyCode::Char:
      // Control combinations must not type their letter into the field.
      if (key.has(term::modifier::kControl)) return;
      return tui_input_insert_char(input, key.character);
    default:
      return;
  }
}

void tui_input_history_older(TextInput& input) {
  if (input.history.empty()) return;
  // The first step saves the draft and shows the newest entry. With three entries the position
  // goes 2, 1, 0 and then stays at 0.
  if (!input.history_position) {
    input.saved_text = input.text;
    input.history_position = input.history.size() - 1;
  } else if (*input.history_position > 0) {
    --*input.history_position;
  }
  show(input, input.history[*input.history_position]);
}

void tui_input_history_newer(TextInput& input) {
  if (!input.history_position) return;
  if (*input.history_position + 1 < input.history.size()) {
    ++*input.history_position;
    show(input, input.history[*input.history_position]);
    return;
  }
  // Stepping past the newest entry brings back the draft saved when browsing began.
  input.history_position.reset();
  show(input, input.saved_text);
  input.saved_text.clear();
}

void tui_input_suggest(TextInput& input) {
  if (!input.path_suggestions) return;
  end_browsing(input);
  std::string working = input.text;
  if (working == "~" || working.rfind("~/", 0) == 0) {
    if (const char* home = std::getenv("HOME")) working = proto::utf8_lossy(home) + working.substr(1);
  }
  // Splits at the last slash: "src/ma" gives the directory "src/" and the partial name "ma".
  // Without a slash the current directory is read.
  const std::size_t slash = working.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : working.substr(0, slash + 1);
  const std::string partial = slash == std::string::npos ? working : working.substr(slash + 1);
  DIR* directory = ::opendir(prefix.empty() ? "." : prefix.c_str());
  if (directory == nullptr) {
    input.suggestions.reset();
    return;
  }
  std::vector<PathCandidate> candidates;
  while (dirent* entry = ::readdir(directory)) {
    const std::string name = proto::utf8_lossy(entry->d_name);
    if (name == "." || name == "..") continue;
    // Case matters, and an empty partial name matches every entry, hidden ones included.
    if (name.compare(0, partial.size(), partial) != 0) continue;
    bool is_dir = false;
    if (entry->d_type == DT_DIR) {
      is_dir = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some file systems report no entry type, so ask for it. Links are not followed, which
      // matches d_type: a link to a directory counts as no directory.
      struct stat info {};
      is_dir = ::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(info.st_mode);
    }
    candidates.push_back({name, is_dir});
  }
  ::closedir(directory);
  if (candidates.empty()) return;
  if (candidates.size() == 1) {
    // A single match is filled in at once; the slash after a directory lets the next call list its
    // contents.
    show(input, prefix + candidates[0].name + (candidates[0].is_dir ? "/" : ""));
    return;
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const PathCandidate& a, const PathCandidate& b) { return a.name < b.name; });
  input.suggestions = PathSuggestions{prefix, std::move(candidates), 0};
}

void tui_modal_select_next(TextInput& input) {
  if (!input.suggestions) return;
  auto& s = *input.suggestions;
  // Wraps from last to first. The list holds at least two candidates, so the divisor is never
  // zero.
  s.selected = (s.selected + 1) % s.candidates.size();
}

void tui_modal_select_previous(TextInput& input) {
  if (!input.suggestions) return;
  auto& s = *input.suggestions;
  s.selected = s.selected == 0 ? s.candidates.size() - 1 : s.selected - 1;
}

void tui_input_accept_suggestion(TextInput& input) {
  if (!input.suggestions) return;
  // Moved out first, because the reset destroys the list that the chosen name is read from.
  const auto s = std::move(*input.suggestions);
  input.suggestions.reset();
  const auto& chosen = s.candidates[s.selected];
  show(input, s.prefix + chosen.name + (chosen.is_dir ? "/" : ""));
}

void tui_input_close_suggestions(TextInput& input) { input.suggestions.reset(); }

std::size_t tui_input_cursor_column(const TextInput& input) {
  // Masked text takes one column per character, whatever the width of the real ones.
  if (input.masked) return input.cursor;
  return term::text_width(std::string_view(input.text).substr(0, byte_offset(input.text, input.cursor)));
}

}  // namespace orb::tui
