// The records the telemetry tests log, store and report, and the messages of a list of
// them, which is what most cases compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orb/log/diag_record.h"

namespace orb::telemetry {

inline log::DiagRecord service_record(std::string level, std::string message, std::uint64_t ts,
                                      std::uint64_t mono = 0) {
  log::DiagRecord r;
  r.ts_millis = ts;
  r.mono_micros = mono;
  r.level = std::move(level);
  r.target = "orb_daemon::ipc::server";
  r.message = std::move(message);
  r.source = "core";
  return r;
}

inline std::vector<std::string> messages(const std::vector<log::DiagRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(r.message);
  return out;
}

}  // namespace orb::telemetry
