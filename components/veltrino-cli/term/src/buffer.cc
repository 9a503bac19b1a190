/*
 * Keeps a grid of cells in which a glyph two columns wide takes a head cell of width 2 and a
 * continuation cell of width 0 to its right. set_line passes its spans to set_string, which cuts
 * the text into glyphs and hands them to put_glyph. put_glyph and clear call break_wide_glyph
 * before they overwrite a cell, so that no half of an older wide glyph is left behind.
 */
#include "orb/term/buffer.h"

#include <algorithm>

#include "orb/proto/utf8.h"
#include "orb/term/width.h"

namespace orb::term {
namespace {

// Marks riding on one glyph beyond this many bytes are dropped: a run of thousands of
// combining marks from a peer's name would otherwise be written out on every frame.
constexpr std::size_t kMaxGlyphBytes = 32;

}  // namespace

Buffer::Buffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(std::size_t{width} * height) {}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

// Blanks the other half of a wide glyph that covers this cell, keeping that half's style. The cell
// itself is left as it is, so the caller must overwrite it next, and x and y must already be
// inside the grid. With a wide glyph in columns 4 and 5, a call for 5 turns column 4 into a space,
// and a call for 4 does the same to column 5.
void Buffer::break_wide_glyph(std::uint16_t x, std::uint16_t y) {
  Cell& cell = cells_[index(x, y)];
  if (cell.width == 2 && x + 1 < width_) {
    Cell& tail = cells_[index(static_cast<std::uint16_t>(x + 1), y)];
    tail = Cell{" ", tail.style, 1};
  } else if (cell.width == 0 && x > 0) {
    Cell& head = cells_[index(static_cast<std::uint16_t>(x - 1), y)];
    if (head.width == 2) head = Cell{" ", head.style, 1};
  }
}

void Buffer::put_glyph(std::uint16_t x, std::uint16_t y, std::string_view glyph, int width,
                       Style style) {
  if (x >= width_ || y >= height_) return;
  // A wide glyph needs both its cells, so in the last column nothing is drawn and the old cell
  // stays.
  if (width == 2 && x + 1 >= width_) return;
  break_wide_glyph(x, y);
  // The second column may hold the head of another wide glyph, whose tail one column further on
  // would be left without its head.
  if (width == 2) break_wide_glyph(static_cast<std::uint16_t>(x + 1), y);
  Cell& cell = cells_[index(x, y)];
  const std::string_view kept = glyph.substr(0, kMaxGlyphBytes);
  if (proto::utf8_is_valid(kept)) {
    cell.glyph.assign(kept);
  } else {
    cell.glyph = proto::utf8_lossy(kept);
  }
  cell.style = style;
  // Width 0 is reserved for continuation cells, so whatever is not 2 is stored as 1.
  cell.width = width == 2 ? 2 : 1;
  if (width == 2) {
    Cell& tail = cells_[index(static_cast<std::uint16_t>(x + 1), y)];
    tail.glyph.clear();
    tail.style = style;
    tail.width = 0;
  }
}

void Buffer::clear(Rect area) {
  const Rect r = area.intersection(this->area());
  for (std::uint16_t y = r.y; y < r.bottom(); ++y) {
    for (std::uint16_t x = r.x; x < r.right(); ++x) {
      break_wide_glyph(x, y);
      cells_[index(x, y)] = Cell{};
    }
  }
}

void Buffer::set_style(Rect area, Style style) {
  const Rect r = area.intersection(this->area());
  for (std::uint16_t y = r.y; y < r.bottom(); ++y)
    for (std::uint16_t x = r.x; x < r.right(); ++x) {
      Cell& cell = cells_[index(x, y)];
      cell.style = style.patch(cell.style);
    }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 Style style, std::uint16_t max_columns) {
  if (y >= height_ || x >= width_) return 0;
  // At x = 78 in a grid 80 columns wide, a max_columns of 10 becomes a limit of 2.
  const std::uint16_t limit =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(max_columns, width_ - x));
  std::uint16_t used = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = 0;
    const Glyph glyph = next_glyph(text, at, next);
    at = next;
    // put_glyph would give a control character or a lone mark a whole cell, so these are left out
    // here.
    if (glyph.width == 0) continue;
    // A wide glyph is never halved: with a limit of 3, the second of two wide glyphs ends the text
    // and 2 is returned.
    if (used + glyph.width > limit) break;
    put_glyph(static_cast<std::uint16_t>(x + used), y, glyph.bytes, glyph.width, style);
    used = static_cast<std::uint16_t>(used + glyph.width);
  }
  return used;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::uint16_t max_columns, Style base) {
  std::uint16_t used = 0;
  for (const auto& span : line.spans) {
    if (used >= max_columns) break;
    used = static_cast<std::uint16_t>(
        used + set_string(static_cast<std::uint16_t>(x + used), y, span.text,
                          span.style.patch(base), static_cast<std::uint16_t>(max_columns - used)));
  }
  return used;
}

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < width_; ++x) {
    const Cell& cell = at(x, y);
    if (!cell.is_continuation()) out += cell.glyph;
  }
  return out;
}

}  // namespace orb::term
