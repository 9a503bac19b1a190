// The console's event filter, read from the environment variable VELTRINO_LOG at start:
// a comma-separated list of directives, each a level ("debug") or a target and a level
// ("orb_mesh::connection=trace"). A target directive covers that module and everything
// below it; the longest matching target wins, and targets no directive names get the
// bare level, else the program's default ("info" in the service and the GUI, "warn" in
// the command line). Levels: off, error, warn, info, debug, trace, in any letter case.
// A value that is absent, blank or malformed in any directive gives the default alone:
// a typo never silences, or floods, the console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "orb/log/log.h"

namespace orb::log {

// The most verbose level that passes; Off passes nothing.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

bool level_passes(Level level, LevelFilter filter);

inline constexpr std::string_view kLogFilterVariable = "VELTRINO_LOG";
inline constexpr LevelFilter kServiceLogDefault = LevelFilter::Info;
inline constexpr LevelFilter kGuiLogDefault = LevelFilter::Info;
inline constexpr LevelFilter kCommandLineLogDefault = LevelFilter::Warn;

struct LogFilterError {
  std::string directive;

  // invalid log filter directive "{directive}"
  std::string display() const;
  bool operator==(const LogFilterError&) const = default;
};

class LogFilter {
 public:
  explicit LogFilter(LevelFilter default_level) : default_(default_level) {}

  static tl::expected<LogFilter, LogFilterError> parse(std::string_view text,
                                                       LevelFilter default_level);

  bool enabled(Level level, std::string_view target) const {
    return level_passes(level, level_for(target));
  }
  LevelFilter level_for(std::string_view target) const;

 private:
  LevelFilter default_;
  std::vector<std::pair<std::string, LevelFilter>> targets_;  // longest first
};

// The filter for the variable's value (null when the variable is not set), which the
// program's start reads.
LogFilter log_filter_from_value(const char* value, LevelFilter default_level);

}  // namespace orb::log
