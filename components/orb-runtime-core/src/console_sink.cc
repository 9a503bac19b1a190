// Formatting and writing of console lines. Each line goes out in one write so lines
// from different threads never interleave.
#include "orb/log/console_sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "orb/proto/quoted_text.h"

namespace orb::log {
namespace {

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      break;
  }
  return "\x1b[31m";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void append_timestamp(std::string& out, std::uint64_t ts_millis) {
  const auto seconds = static_cast<std::time_t>(ts_millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  out +=
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ts_millis % 1000);
}

}  // namespace

bool console_color_enabled(const char* no_color, bool is_terminal) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return is_terminal;
}

std::string format_console_line(const Event& event, std::uint64_t ts_millis, bool color) {
  std::string line;
  if (color) line += kDim;
  append_timestamp(line, ts_millis);
  if (color) line += kReset;
  line += ' ';
  if (color) line += level_color(event.level);
  line += fmt::format("{:>5}", level_name(event.level));
  if (color) line += kReset;
  line += ' ';
  if (color) line += kDim;
  line += event.target;
  line += ':';
  if (color) line += kReset;
  line += ' ';
  line += event.message;
  for (const auto& field : event.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    const auto value = field.value.render();
    if (field.value.is_text() && needs_quotes(value)) {
      proto::append_quoted_text(line, value);
    } else {
      line += value;
    }
  }
  line += '\n';
  return line;
}

ConsoleSink::ConsoleSink(LogFilter filter, bool color, Writer writer)
    : filter_(std::move(filter)), color_(color), writer_(std::move(writer)) {}

std::shared_ptr<ConsoleSink> ConsoleSink::to_stderr(LogFilter filter, const char* no_color) {
  const bool color = console_color_enabled(no_color, isatty(STDERR_FILENO) == 1);
  return std::make_shared<ConsoleSink>(std::move(filter), color, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

bool ConsoleSink::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void ConsoleSink::write(const Event& event) {
  const auto line = format_console_line(event, now_unix_millis(), color_);
  std::lock_guard lock(mutex_);
  writer_(line);
}

}  // namespace orb::log
