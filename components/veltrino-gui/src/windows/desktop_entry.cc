/*
 * Writes and reads the Exec value of a desktop entry, which carries two layers of escaping.
 * Writing quotes the argument and then escapes the result as a string; desktop_exec_split undoes
 * the string layer first and the quoting second.
 */
#include "orb/gui/windows/desktop_entry.h"

#include <utility>

namespace orb::gui::windows {

// The argument is quoted even when it has no spaces, and "%" is doubled so that it does not start
// a field code: $5% becomes "\$5%%" with its quotes.
std::string desktop_exec_argument(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      // Only a leading space needs this, since readers skip blanks after the equals sign.
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::optional<std::string> unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash with nothing after it makes the whole value malformed.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      default:
        // Not a string escape: it belongs to the quoting rules below.
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

}  // namespace

// Gives nothing for an unclosed quote or a dangling backslash, and an empty list for blank text.
// Quoted and bare pieces that touch form one argument: a"b c"d gives "ab cd".
std::optional<std::vector<std::string>> desktop_exec_split(std::string_view value) {
  auto text = unescape_string_value(value);
  if (!text) return std::nullopt;
  std::vector<std::string> arguments;
  std::string current;
  // Kept apart from current being empty, so that "" still yields an empty argument.
  bool in_argument = false;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (c == ' ' || c == '\t') {
      if (in_argument) arguments.push_back(std::exchange(current, {}));
      in_argument = false;
      continue;
    }
    in_argument = true;
    // Only a doubled "%" is reduced; a field code such as %u stays in the argument as written.
    if (c == '%' && i + 1 < text->size() && (*text)[i + 1] == '%') {
      current += '%';
      ++i;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text->size()) return std::nullopt;
        const char q = (*text)[i];
        if (q == '"') break;
        if (q == '\\') {
          if (++i >= text->size()) return std::nullopt;
          current += (*text)[i];
        } else if (q == '%' && i + 1 < text->size() && (*text)[i + 1] == '%') {
          current += '%';
          ++i;
        } else {
          current += q;
        }
      }
    } else {
      current += c;
    }
  }
  if (in_argument) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace orb::gui::windows
