// The decoder of signaling server texts must take any bytes without crashing, and a
// text that it reads as a reply must carry the id it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orb/mesh/signaling/inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto outcome = orb::mesh::signaling_decode_inbound(text);
  if (const auto* reply = std::get_if<orb::mesh::inbound::Reply>(&outcome)) {
    const auto* id = reply->message.find("id");
    if (id == nullptr || id->as_uint() == nullptr || *id->as_uint() != reply->id) std::abort();
  }
  return 0;
}
