/*
 * Builds the pairing time limits from optional millisecond texts, given directly or read from two
 * environment variables. Each limit is judged alone: text that is absent or unusable leaves that
 * field's default in place.
 */
#include "orb/pairing/pairing_timings.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace orb::pairing {
namespace {

std::optional<rt::Clock::duration> positive_millis(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Catches both an empty text and a lone "+", which the loop below would otherwise pass through
  // as zero.
  if (digits.empty()) return std::nullopt;
  constexpr auto kLongest = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::duration::max()).count());
  std::uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto unit = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, so the value can neither wrap nor exceed the clock's range. With
    // a limit of 255 and a next digit of 6, (255 - 6) / 10 is 24, so 25 is turned away because 256
    // would be too long.
    if (value > (kLongest - unit) / 10) return std::nullopt;
    value = value * 10 + unit;
  }
  if (value == 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

PairingTimings pairing_timings_from(std::optional<std::string_view> message_ms,
                                    std::optional<std::string_view> words_ms) {
  PairingTimings timings;
  if (auto limit = positive_millis(message_ms)) timings.message_limit = *limit;
  if (auto window = positive_millis(words_ms)) timings.word_window = *window;
  return timings;
}

PairingTimings pairing_timings_from_environment() {
  return pairing_timings_from(variable("VELTRINO_TEST_PAIRING_MESSAGE_MS"),
                              variable("VELTRINO_TEST_PAIRING_WORDS_MS"));
}

}  // namespace orb::pairing
