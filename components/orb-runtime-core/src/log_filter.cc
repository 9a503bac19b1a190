// Parsing and matching of the console filter. Target matching is by whole module path
// segments, so "orb_mesh" covers "orb_mesh::discovery" but not "orb_mesh_test".
#include "orb/log/log_filter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace orb::log {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (lowered == name) return level;
  }
  return std::nullopt;
}

// One or more segments of letters, digits and underscores joined by "::".
bool valid_target(std::string_view text) {
  if (text.empty()) return false;
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      ++segment;
    } else if (c == ':' && segment > 0 && i + 1 < text.size() && text[i + 1] == ':') {
      segment = 0;
      ++i;
    } else {
      return false;
    }
  }
  return segment > 0;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

bool level_passes(Level level, LevelFilter filter) {
  // Level runs Trace..Error, LevelFilter Off..Trace: Error passes from Error up.
  return static_cast<int>(filter) >= 5 - static_cast<int>(level);
}

std::string LogFilterError::display() const {
  return "invalid log filter directive \"" + directive + "\"";
}

tl::expected<LogFilter, LogFilterError> LogFilter::parse(std::string_view text,
                                                         LevelFilter default_level) {
  LogFilter filter(default_level);
  while (true) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    const auto directive = trim(item);
    if (!directive.empty()) {
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(directive);
        if (!level) return tl::unexpected(LogFilterError{std::string(directive)});
        filter.default_ = *level;
      } else {
        const auto target = trim(directive.substr(0, equals));
        const auto level = parse_level(trim(directive.substr(equals + 1)));
        if (!level || !valid_target(target)) {
          return tl::unexpected(LogFilterError{std::string(directive)});
        }
        std::erase_if(filter.targets_, [&](const auto& entry) { return entry.first == target; });
        filter.targets_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

LevelFilter LogFilter::level_for(std::string_view target) const {
  for (const auto& [directive_target, level] : targets_) {
    if (covers(directive_target, target)) return level;
  }
  return default_;
}

LogFilter log_filter_from_value(const char* value, LevelFilter default_level) {
  if (value == nullptr) return LogFilter(default_level);
  auto parsed = LogFilter::parse(value, default_level);
  if (!parsed) return LogFilter(default_level);
  return std::move(*parsed);
}

}  // namespace orb::log
