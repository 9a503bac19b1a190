// Stand-in for the telemetry subsystem's failure reporter until it is built; that work
// replaces this file and its source. The process-wide switch that allows crash and
// failure reports is real; the reporter keeps its interface but sends nothing, because
// no crash-report service exists for this build (its built-in address is empty and no
// DSN is configured), so every report answers with no id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orb/runtime/runtime_hooks.h"

namespace orb::runtime {

// Whether crash and failure reports may be sent; on until switched off.
void telemetry_set_reporting_enabled(bool enabled);
bool telemetry_reporting_enabled();

// The reporter for this component ("daemon"), version ("0.1.5") and device id bytes.
std::shared_ptr<FailureReporter> failure_reporter_new(std::string_view component,
                                                      std::string_view version,
                                                      std::vector<std::uint8_t> device_id_bytes);

// The transfer performance report of a completed send ("transfer_performance"); the
// stand-in records nothing.
void emit_transfer_performance(std::string_view transport, std::optional<std::string_view> detail,
                               std::uint64_t total_bytes, std::uint64_t wall_ms, double wall_mbps,
                               std::uint64_t wire_bytes);

}  // namespace orb::runtime
