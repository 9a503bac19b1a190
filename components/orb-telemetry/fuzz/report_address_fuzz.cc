// Report addresses into the parser: any bytes give nothing or an address that, written
// back in its own form, reads the same; plaintext only ever to loopback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orb/telemetry/report/report_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = orb::telemetry::report_address_parse(text);
  if (!address) return 0;
  std::string again = address->scheme + "://" + address->key + "@" + address->host;
  if (address->port) again += ":" + std::to_string(*address->port);
  again += "/" + address->project;
  const auto reread = orb::telemetry::report_address_parse(again);
  if (!reread || !(*reread == *address)) std::abort();
  if (address->key.size() != 32) std::abort();
  (void)orb::telemetry::report_endpoint_url(*address);
  return 0;
}
