// The widgets the terminal UI draws with, each a value rendered into a buffer area:
// a bordered box with a title, a paragraph (left or centred, cut or wrapped), a list
// with a selection record that scrolls to keep the selected row visible, a one-row tab
// bar, and the clearing of a rectangle. Nothing here keeps state between frames but the
// list's offset, which lives in the caller's ListState.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "orb/term/buffer.h"
#include "orb/term/layout.h"
#include "orb/term/style.h"

namespace orb::term {

// Plain-line borders ("┌┐└┘│─") on all four sides, the title on the top border after
// the corner.
struct Block {
  Line title;
  Style border_style;

  // The area inside the borders.
  static Rect inner(Rect area) { return area.inner(); }
  void render(Buffer& buffer, Rect area) const;
};

enum class Wrap : std::uint8_t {
  None,           // each line cut at the area's right edge
  Trim,           // word-wrapped; wrapped lines lose their leading white space
  Keep,           // word-wrapped, white space kept
};

// The lines a text becomes at a width: line feeds inside spans start new lines;
// with wrapping, words are moved to the next line when they do not fit and a word wider
// than the whole width is broken.
std::vector<Line> wrap_text(const Text& text, std::uint16_t width, Wrap wrap);

struct Paragraph {
  Text text;
  Style style;  // laid under every span
  Wrap wrap = Wrap::None;

  void render(Buffer& buffer, Rect area) const;
};

struct ListState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
  bool operator==(const ListState&) const = default;
};

struct ListItem {
  Text lines;
};

struct List {
  std::vector<ListItem> items;
  std::optional<Block> block;
  Style highlight_style;
  std::string highlight_symbol;  // before the selected row's first line

  // Moves the state's offset so that the selected row is visible, then draws.
  void render(Buffer& buffer, Rect area, ListState& state) const;
};

struct Tabs {
  std::vector<Line> titles;
  std::size_t selected = 0;
  Style style;            // the whole row
  Style highlight_style;  // the selected title (not its padding)
  std::string padding_left = " ";
  std::string padding_right = " ";
  std::string divider = " ";

  void render(Buffer& buffer, Rect area) const;
};

// Every cell of the area blank in the default style.
inline void clear_area(Buffer& buffer, Rect area) { buffer.clear(area); }

}  // namespace orb::term
