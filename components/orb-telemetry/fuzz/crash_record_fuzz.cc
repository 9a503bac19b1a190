// Crash record files into the reader and on into the event: any bytes give a record or
// nothing, and a record always makes an event whose frames point at its modules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/telemetry/crash/crash_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = orb::telemetry::crash_record_parse(text);
  if (!record) return 0;
  if (record->frames.size() > orb::telemetry::kCrashFramesMax) std::abort();
  const auto event = orb::telemetry::crash_record_event(*record);
  for (const auto& frame : event.exception.at(0).frames)
    if (frame.module && *frame.module >= event.modules.size()) std::abort();
  for (const auto& module : event.modules)
    if (module.name.find('/') != std::string::npos) std::abort();
  return 0;
}
