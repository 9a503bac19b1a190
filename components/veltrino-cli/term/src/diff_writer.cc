/*
 * Builds one string of terminal output from two cell grids. render collects the changed cells
 * first, calling move_to only where the terminal's cursor is not known to be in place and
 * sgr_sequence only where the style changes, then puts the hiding and showing of the cursor around
 * them. Its results must reach the terminal in order, since cursor_ and the assumed default style
 * carry over from one call to the next.
 */
#include "orb/term/diff_writer.h"

#include <fmt/format.h>

namespace orb::term {
namespace {

void append_colour(std::string& out, const Color& colour, bool background) {
  if (colour.kind == Color::Kind::Rgb) {
    out += fmt::format(";{};2;{};{};{}", background ? 48 : 38, colour.r, colour.g, colour.b);
    return;
  }
  const int index = colour.index & 0x0F;
  // Index 4 as a foreground gives 30 + 4 = 34; index 12 as a background gives 100 + 4 = 104.
  const int base = index < 8 ? (background ? 40 : 30) : (background ? 100 : 90);
  out += fmt::format(";{}", base + (index & 7));
}

void move_to(std::string& out, std::uint16_t x, std::uint16_t y) {
  // The sequence counts from 1 and takes the row first: x = 0, y = 2 becomes row 3, column 1.
  out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
}

}  // namespace

std::string sgr_sequence(const Style& style) {
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.reverse) out += ";7";
  if (style.fg) append_colour(out, *style.fg, false);
  if (style.bg) append_colour(out, *style.bg, true);
  out += "m";
  return out;
}

std::string DiffWriter::render(const Buffer& previous, const Buffer& next,
                               std::optional<CursorPosition> cursor, bool full) {
  // Different sizes must force a repaint, because the comparison below reads `previous` at the
  // coordinates of `next`.
  const bool repaint =
      full || previous.width() != next.width() || previous.height() != next.height();
  const Cell blank;
  std::string cells;
  // Every frame ends in the default style, and a repaint starts with a reset.
  std::optional<Style> current_style = Style{};
  if (repaint) cells += "\x1b[0m\x1b[2J";
  for (std::uint16_t y = 0; y < next.height(); ++y) {
    bool cursor_in_place = false;
    for (std::uint16_t x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.is_continuation()) continue;
      bool changed = false;
      if (repaint) {
        changed = !(cell == blank);
      } else {
        // A wide glyph is also written again when just its second cell differs, as the loop skips
        // continuation cells.
        changed = !(cell == previous.at(x, y)) ||
                  (cell.width == 2 && x + 1 < next.width() &&
                   !(next.at(x + 1, y) == previous.at(x + 1, y)));
      }
      if (!changed) {
        cursor_in_place = false;
        continue;
      }
      if (!cursor_in_place) move_to(cells, x, y);
      if (!current_style || !(*current_style == cell.style)) {
        cells += sgr_sequence(cell.style);
        current_style = cell.style;
      }
      cells += cell.glyph;
      // After a wide glyph the next cell is placed explicitly.
      cursor_in_place = cell.width == 1;
    }
  }
  if (current_style && !(*current_style == Style{})) cells += "\x1b[0m";
  if (!repaint && cells.empty() && cursor == cursor_) return {};

  std::string out;
  // With no cursor_ the cursor is hidden already. A frame that does nothing but drop the cursor
  // comes out as this sequence alone.
  if (cursor_ || repaint) out += "\x1b[?25l";
  out += cells;
  if (cursor) {
    move_to(out, cursor->x, cursor->y);
    out += "\x1b[?25h";
  }
  cursor_ = cursor;
  return out;
}

}  // namespace orb::term
