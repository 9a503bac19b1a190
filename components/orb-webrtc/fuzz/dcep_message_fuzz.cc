// Arbitrary bytes through the DCEP parse: no crash, no read past the input, and an
// OPEN that parses is written back as the bytes it was read from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "orb/webrtc/dcep_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = orb::webrtc::dcep_message_parse(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  if (const auto* open = std::get_if<orb::webrtc::DcepOpen>(&*parsed)) {
    const auto encoded = orb::webrtc::dcep_open_encode(*open);
    if (encoded.size() > size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  }
  return 0;
}
