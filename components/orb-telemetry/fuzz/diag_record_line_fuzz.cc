// Log file lines into the record reader: any bytes either give a record that writes
// back to a line reading the same, or nothing; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/telemetry/durable_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto record = orb::telemetry::diag_record_from_line(line);
  if (!record) return 0;
  const auto again = orb::telemetry::diag_record_from_line(orb::telemetry::diag_record_json(*record));
  if (!again || !(*again == *record)) std::abort();
  (void)orb::telemetry::diag_record_text_line(*record);
  return 0;
}
