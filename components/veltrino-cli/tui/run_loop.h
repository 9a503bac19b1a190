// The terminal UI's run loop: set up, then draw a frame, wait for the first ready of
// four sources (terminal input, the service's events, the draw tick, the poll tick),
// handle it to its end and draw again, until the user quits or the input ends. The
// sources are scanned from a random one on each pass so none starves the others;
// ticks are due flags re-armed at the next boundary of their period, so a long handler
// causes one draw and one poll afterwards, not a burst. The terminal is given back on
// every way out (see the terminal layer's session).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "orb/cli/commands.h"
#include "orb/client/clock.h"

namespace orb::tui {

// A periodic tick as a due flag.
class Ticker {
 public:
  Ticker(client::TuiClock::time_point first, client::TuiClock::duration period)
      : next_(first), period_(period) {}
  bool due(client::TuiClock::time_point now) const { return now >= next_; }
  client::TuiClock::time_point next() const { return next_; }
  // Taken: the next tick is the first period boundary after now; missed ones are gone.
  void take(client::TuiClock::time_point now);

 private:
  client::TuiClock::time_point next_;
  client::TuiClock::duration period_;
};

enum class Source : std::uint8_t { Terminal = 0, Client = 1, Draw = 2, Poll = 3 };

// The first ready source, scanning from `start` (0 to 3) round the four.
std::optional<Source> tui_choose_source(const std::array<bool, 4>& ready, std::size_t start);

// The whole interactive mode; 0 when the user quit or the input ended.
cli::Outcome tui_run(const cli::ConnectOptions& connect);

}  // namespace orb::tui
