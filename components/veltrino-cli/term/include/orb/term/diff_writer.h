// Turns the step from one frame to the next into the bytes that take the terminal
// there, for one write. Only cells that changed are written; each run of written cells
// starts with an absolute cursor move, and so does the cell after a wide glyph, since
// terminals disagree on how far a wide glyph moves the cursor. Styles are written as
// one SGR sequence that starts from a reset. After a resize (or a resume from the
// background) the caller asks for a full repaint: the screen is cleared and every
// non-blank cell written.
//
// The writer uses only these sequences, which the tests' screen model knows:
// CSI row;col H, CSI 2 J, CSI ?25 h/l, and SGR with 0, 1, 7, 30-37, 90-97, 40-47,
// 100-107 and 48;2;r;g;b.
#pragma once

#include <optional>
#include <string>

#include "orb/term/buffer.h"

namespace orb::term {

struct CursorPosition {
  std::uint16_t x = 0, y = 0;
  bool operator==(const CursorPosition&) const = default;
};

// The SGR sequence for a style ("\x1b[0m" for the default style).
std::string sgr_sequence(const Style& style);

class DiffWriter {
 public:
  // The bytes from `previous` (what the terminal shows) to `next`. `cursor` is where
  // the frame wants the visible cursor, or none to keep it hidden. With `full` (or when
  // the sizes differ) the screen is cleared and redrawn whole. When nothing changed and
  // the cursor stays as it was, the result is empty. A full repaint hides the cursor
  // first whatever the writer believed.
  std::string render(const Buffer& previous, const Buffer& next,
                     std::optional<CursorPosition> cursor, bool full);

 private:
  std::optional<CursorPosition> cursor_;
};

}  // namespace orb::term
