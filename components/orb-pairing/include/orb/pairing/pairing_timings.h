// The two time limits of a pairing attempt. Tests of whole services shorten them
// through VELTRINO_TEST_PAIRING_MESSAGE_MS and VELTRINO_TEST_PAIRING_WORDS_MS, read
// like VELTRINO_TEST_STALL_MS: a positive decimal count of milliseconds, else the
// normal limit.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "orb/rt/clock.h"

namespace orb::pairing {

struct PairingTimings {
  // Each awaited pairing message.
  rt::Clock::duration message_limit = std::chrono::seconds(30);
  // From when the words show: the user's answer and the peer's verdict.
  rt::Clock::duration word_window = std::chrono::seconds(300);
};

PairingTimings pairing_timings_from(std::optional<std::string_view> message_ms,
                                    std::optional<std::string_view> words_ms);
// From this process's environment.
PairingTimings pairing_timings_from_environment();

}  // namespace orb::pairing
