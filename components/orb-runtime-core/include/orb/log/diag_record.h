// One captured log event as the diagnostic record buffer, the durable log files and the
// diagnostic reports carry it. The record owns all its texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orb/proto/record_fields.h"

namespace orb::log {

struct DiagRecord {
  static constexpr std::string_view kRecordName = "DiagRecord";

  std::uint64_t ts_millis = 0;    // wall clock, milliseconds since 1970; 0 before 1970
  std::uint64_t mono_micros = 0;  // stamped by the record buffer when it takes the record
  std::string level;              // "TRACE", "DEBUG", "INFO", "WARN" or "ERROR"
  std::string target;
  std::string message;
  // Name and value in the order of the log event; a repeated name stays repeated.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string source;

  static constexpr auto members() {
    using R = DiagRecord;
    return std::tuple{proto::field("ts_millis", &R::ts_millis),
                      proto::field("mono_micros", &R::mono_micros),
                      proto::field("level", &R::level),
                      proto::field("target", &R::target),
                      proto::field("message", &R::message),
                      proto::field("fields", &R::fields),
                      proto::field("source", &R::source)};
  }
  bool operator==(const DiagRecord&) const = default;
};

}  // namespace orb::log
