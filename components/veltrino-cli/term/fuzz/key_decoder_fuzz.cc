// Arbitrary terminal input in arbitrary reads and pauses through the key decoder: it
// must never crash, never type a control character as a character key, hand out pastes
// as valid UTF-8, and decode the same bytes to the same events however they are split,
// as long as no pause reaches the Esc wait.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "orb/proto/utf8.h"
#include "orb/term/key_decoder.h"
#include "orb/term/width.h"

using orb::term::InputEvent;
using orb::term::KeyDecoder;

namespace {

void check(const std::vector<InputEvent>& events) {
  for (const auto& event : events) {
    if (const auto* key = std::get_if<orb::term::KeyEvent>(&event)) {
      if (key->code == orb::term::KeyCode::Char && orb::term::is_control(key->character) &&
          key->character >= 0x20)
        std::abort();
      if (key->character > 0x10FFFF) std::abort();
    } else if (const auto* paste = std::get_if<orb::term::PasteEvent>(&event)) {
      if (!orb::proto::utf8_is_valid(paste->text)) std::abort();
      if (paste->text.find('\r') != std::string::npos) std::abort();
    }
  }
}

std::vector<InputEvent> decode(std::string_view input, std::size_t chunk) {
  KeyDecoder decoder;
  KeyDecoder::time_point now{};
  std::vector<InputEvent> out;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    auto events = decoder.feed(input.substr(at, chunk), now);
    out.insert(out.end(), events.begin(), events.end());
    now += std::chrono::milliseconds(1);
  }
  auto events = decoder.expire(now + std::chrono::seconds(1));
  out.insert(out.end(), events.begin(), events.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 8;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = decode(input, input.size() + 1);
  check(whole);
  const auto split = decode(input, chunk);
  check(split);
  if (input.size() <= 40 && whole != split) std::abort();

  // With pauses past the Esc wait anywhere: still no crash and the same invariants.
  KeyDecoder decoder;
  KeyDecoder::time_point now{};
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    check(decoder.feed(input.substr(at, chunk), now));
    now += std::chrono::milliseconds((input[at] & 1) ? 60 : 0);
    check(decoder.expire(now));
  }
  return 0;
}
