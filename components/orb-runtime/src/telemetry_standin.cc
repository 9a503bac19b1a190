// The telemetry stand-in: the reporting switch, and a reporter that sends nothing.
#include "orb/runtime/telemetry_standin.h"

#include <atomic>

namespace orb::runtime {
namespace {

// Keeps a process-wide on/off choice for reporting, which starts as on, and hands out failure
// reporters that drop what they are given. The two are not linked: report returns an empty result
// without reading the flag.
std::atomic<bool> reporting_enabled{true};

class SilentFailureReporter final : public FailureReporter {
 public:
  std::optional<std::string> report(const proto::FailureRecord&, const proto::Diagnosis&) override {
    return std::nullopt;
  }
};

}  // namespace

void telemetry_set_reporting_enabled(bool enabled) {
  reporting_enabled.store(enabled);
}

bool telemetry_reporting_enabled() {
  return reporting_enabled.load();
}

std::shared_ptr<FailureReporter> failure_reporter_new(std::string_view, std::string_view,
                                                      std::vector<std::uint8_t>) {
  return std::make_shared<SilentFailureReporter>();
}

// Ignores its arguments, so callers need not test whether telemetry exists.
void emit_transfer_performance(std::string_view, std::optional<std::string_view>, std::uint64_t,
                               std::uint64_t, double, std::uint64_t) {}

}  // namespace orb::runtime
