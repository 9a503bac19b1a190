// Human-readable log lines on the console (standard error), one line per event:
//   2025-03-01T09:30:00.123Z  WARN orb_runtime: signaling connect failed, running in local-only
//   mode error="timed out"
// with the level in colour on a terminal, and never in colour when NO_COLOR is set to
// anything but an empty text. Writing cannot fail from the caller's view: a line the
// terminal does not take is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orb/log/log.h"
#include "orb/log/log_filter.h"

namespace orb::log {

// `no_color` is NO_COLOR's value, null when it is not set.
bool console_color_enabled(const char* no_color, bool is_terminal);

// The line for `event`, with its line end. Text values that are empty or hold blanks,
// quotes, "=" or control characters are quoted and escaped.
std::string format_console_line(const Event& event, std::uint64_t ts_millis, bool color);

class ConsoleSink final : public Sink {
 public:
  using Writer = std::function<void(std::string_view line)>;

  ConsoleSink(LogFilter filter, bool color, Writer writer);

  // Standard error, coloured when it is a terminal and `no_color` (the value of
  // NO_COLOR the program's start read; null when unset) allows.
  static std::shared_ptr<ConsoleSink> to_stderr(LogFilter filter, const char* no_color);

  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;

 private:
  LogFilter filter_;
  bool color_;
  std::mutex mutex_;  // one line at a time
  Writer writer_;
};

}  // namespace orb::log
