// Feeds arbitrary payload texts to the readers of pairing messages: the type check and
// every byte-string member.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orb/pairing/pairing_channel.h"
#include "orb/proto/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = orb::proto::parse_json_value(text);
  if (!payload) return 0;
  (void)orb::pairing::is_pairing_message(*payload);
  for (const char* member : {"commit", "msg", "confirm"}) {
    auto bytes = orb::pairing::pairing_message_bytes(*payload, member);
    if (bytes && bytes->size() > size) __builtin_trap();
  }
  return 0;
}
