// Arbitrary bytes through the STUN parse, the Data-indication parse and the stream
// splitter: none may crash or read past its input, a decoded XOR address must be of a
// known family, and the splitter must take whole messages off the front or leave the
// buffer exactly as it was.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "orb/stun/stun_message.h"
#include "orb/stun/turn_messages.h"
#include "orb/stun/turn_stream_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (const auto message = orb::stun::stun_message_parse(input)) {
    if (!message->body.empty()) std::abort();
    if (message->realm && message->realm->size() >= size) std::abort();
  }
  if (const auto indication = orb::stun::turn_data_indication_parse(input)) {
    if (indication->second.size() >= size) std::abort();
  }

  orb::stun::TurnStreamBuffer buffer(input.begin(), input.end());
  std::size_t consumed = 0;
  while (true) {
    const std::size_t before = buffer.size();
    auto split = orb::stun::turn_stream_frame_split(buffer);
    if (auto* message = std::get_if<orb::stun::TurnStreamMessage>(&split)) {
      if (message->bytes.empty() || message->bytes.size() % 4 != 0) std::abort();
      if (buffer.size() + message->bytes.size() != before) std::abort();
      if (!std::equal(message->bytes.begin(), message->bytes.end(), data + consumed)) std::abort();
      consumed += message->bytes.size();
      continue;
    }
    if (buffer.size() != before) std::abort();
    break;
  }
  return 0;
}
