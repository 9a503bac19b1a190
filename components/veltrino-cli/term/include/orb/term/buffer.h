// The grid of cells one frame is drawn into. A cell holds one glyph (a character and
// the zero-width marks riding on it) and its style. A wide glyph takes two cells: the
// first holds it, the second is its continuation and is never written on its own.
// Writing over either half of a wide glyph turns the other half into a blank, so the
// grid never holds half a character. Control characters are never stored: they take no
// column, so nothing a peer names can put an escape sequence on the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orb/term/layout.h"
#include "orb/term/style.h"

namespace orb::term {

struct Cell {
  std::string glyph = " ";
  Style style;
  // 1 for a narrow glyph, 2 for the first half of a wide one, 0 for its second half.
  std::uint8_t width = 1;

  bool is_continuation() const { return width == 0; }
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }

  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

  // Every cell blank in the default style.
  void reset();
  // Blank cells (default style) over the rectangle's part inside the grid.
  void clear(Rect area);
  // The style laid over every cell of the rectangle (see Style::patch).
  void set_style(Rect area, Style style);
  // The text from (x, y) in the style, stopping before `max_columns` columns or the
  // grid's edge; a wide glyph that would not fit whole is left out. Returns the
  // columns used. Line feeds and other control characters take no column.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           Style style, std::uint16_t max_columns);
  // The spans in their own styles, each laid over `base`.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                         std::uint16_t max_columns, Style base = {});
  // One glyph of the given width (1 or 2) at (x, y), in the style.
  void put_glyph(std::uint16_t x, std::uint16_t y, std::string_view glyph, int width,
                 Style style);

  // One text row per grid row, continuation cells left out (for tests and tools).
  std::string row_text(std::uint16_t y) const;

  bool operator==(const Buffer&) const = default;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t{y} * width_ + x;
  }
  // Turns the other half of a wide glyph at (x, y), if any, into a blank.
  void break_wide_glyph(std::uint16_t x, std::uint16_t y);

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace orb::term
