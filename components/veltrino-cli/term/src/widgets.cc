/*
 * Draws blocks, paragraphs, lists and tabs into a Buffer, each clipped to the buffer's area first.
 * Paragraph text is taken apart into styled glyphs, broken into lines by width, and joined back
 * into spans before drawing. A list keeps its scroll position in the caller's ListState and
 * corrects it on each render, so the same state should be passed from frame to frame.
 */
#include "orb/term/widgets.h"

#include <algorithm>

#include "orb/term/width.h"

namespace orb::term {
namespace {

struct StyledGlyph {
  // Points into the text of the source span, which must outlive the glyph.
  std::string_view bytes;
  int width = 0;
  Style style;
  bool space = false;
};

// Copies glyphs from `from` up to but not including `to`, joining neighbours of equal style into
// one span.
Line line_of(const std::vector<StyledGlyph>& glyphs, std::size_t from, std::size_t to,
             Alignment alignment) {
  Line line;
  line.alignment = alignment;
  for (std::size_t i = from; i < to; ++i) {
    if (!line.spans.empty() && line.spans.back().style == glyphs[i].style) {
      line.spans.back().text.append(glyphs[i].bytes);
    } else {
      line.spans.push_back(Span{std::string(glyphs[i].bytes), glyphs[i].style});
    }
  }
  return line;
}

// Breaks greedily after the last space that fits. With width 5, "ab cde" overflows at "e";
// break_at is 3, so "ab " goes out and "cd" is carried over to be joined by "e".
void wrap_source_line(const std::vector<StyledGlyph>& glyphs, Alignment alignment,
                      std::uint16_t width, Wrap wrap, std::vector<Line>& out) {
  // Nothing fits into zero columns, so the line is passed on unbroken.
  if (wrap == Wrap::None || width == 0) {
    out.push_back(line_of(glyphs, 0, glyphs.size(), alignment));
    return;
  }
  std::vector<StyledGlyph> current;
  std::size_t current_width = 0;
  std::optional<std::size_t> break_at;  // index in `current` after the last space
  bool continuation = false;
  const auto emit = [&](std::size_t upto) {
    out.push_back(line_of(current, 0, upto, alignment));
    current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(upto));
    if (wrap == Wrap::Trim)
      while (!current.empty() && current.front().space) current.erase(current.begin());
    // The carried-over glyphs already fill part of the next line, so its width and last break
    // point are worked out again from them.
    current_width = 0;
    for (const auto& g : current) current_width += static_cast<std::size_t>(g.width);
    break_at.reset();
    for (std::size_t i = 0; i < current.size(); ++i)
      if (current[i].space) break_at = i + 1;
    // From here on Trim drops leading spaces; before the first break they are kept as indentation.
    continuation = true;
  };
  for (const auto& glyph : glyphs) {
    if (glyph.space && wrap == Wrap::Trim && continuation && current.empty()) continue;
    if (current_width + static_cast<std::size_t>(glyph.width) > width) {
      // A space that overflows ends the line as it stands. Trim drops it, while the other mode
      // carries it to the next line.
      if (glyph.space) {
        emit(current.size());
        if (wrap == Wrap::Trim) continue;
      } else if (break_at && *break_at > 0) {
        emit(*break_at);
      } else if (!current.empty()) {
        // A word with no space before it is cut here. The check avoids an empty line when a single
        // glyph is wider than the whole width.
        emit(current.size());
      }
    }
    current.push_back(glyph);
    current_width += static_cast<std::size_t>(glyph.width);
    if (glyph.space) break_at = current.size();
  }
  // An empty source line still yields one empty line, but nothing is added when trimming used up
  // the rest after a break.
  if (!current.empty() || !continuation) out.push_back(line_of(current, 0, current.size(), alignment));
}

}  // namespace

void Block::render(Buffer& buffer, Rect area) const {
  const Rect r = area.intersection(buffer.area());
  if (r.width == 0 || r.height == 0) return;
  const auto right = static_cast<std::uint16_t>(r.right() - 1);
  const auto bottom = static_cast<std::uint16_t>(r.bottom() - 1);
  for (std::uint16_t x = r.x; x <= right; ++x) {
    buffer.put_glyph(x, r.y, "─", 1, border_style);
    buffer.put_glyph(x, bottom, "─", 1, border_style);
  }
  for (std::uint16_t y = r.y; y <= bottom; ++y) {
    buffer.put_glyph(r.x, y, "│", 1, border_style);
    buffer.put_glyph(right, y, "│", 1, border_style);
  }
  // The corners go over the edges drawn above, and the title comes last, kept two columns short so
  // that both top corners survive.
  buffer.put_glyph(r.x, r.y, "┌", 1, border_style);
  buffer.put_glyph(right, r.y, "┐", 1, border_style);
  buffer.put_glyph(r.x, bottom, "└", 1, border_style);
  buffer.put_glyph(right, bottom, "┘", 1, border_style);
  if (r.width > 2)
    buffer.set_line(static_cast<std::uint16_t>(r.x + 1), r.y, title,
                    static_cast<std::uint16_t>(r.width - 2), border_style);
}

std::vector<Line> wrap_text(const Text& text, std::uint16_t width, Wrap wrap) {
  std::vector<Line> out;
  for (const auto& line : text) {
    std::vector<StyledGlyph> glyphs;
    for (const auto& span : line.spans) {
      for (std::size_t at = 0; at < span.text.size();) {
        std::size_t next = 0;
        const Glyph glyph = next_glyph(span.text, at, next);
        const std::string_view bytes = std::string_view(span.text).substr(at, next - at);
        at = next;
        if (glyph.base == U'\n') {
          // A newline inside a span starts a new line when wrapping. In None mode it is dropped,
          // so "a\nb" becomes "ab".
          if (wrap != Wrap::None) {
            wrap_source_line(glyphs, line.alignment, width, wrap, out);
            glyphs.clear();
          }
          continue;
        }
        // Control characters and marks without a base take no column and are left out.
        if (glyph.width == 0) continue;
        glyphs.push_back(StyledGlyph{bytes, glyph.width, span.style, glyph.base == U' '});
      }
    }
    wrap_source_line(glyphs, line.alignment, width, wrap, out);
  }
  return out;
}

void Paragraph::render(Buffer& buffer, Rect area) const {
  const Rect r = area.intersection(buffer.area());
  if (r.empty()) return;
  const auto lines = wrap_text(text, r.width, wrap);
  std::uint16_t y = r.y;
  for (const auto& line : lines) {
    // Lines that do not fit below are dropped.
    if (y >= r.bottom()) break;
    std::uint16_t x = r.x;
    if (line.alignment == Alignment::Center) {
      const std::size_t width = line.width();
      // A 5-column line in 10 columns starts 2 columns in, as the odd column goes to the right. A
      // line that fills the area starts at its left edge.
      if (width < r.width) x = static_cast<std::uint16_t>(r.x + (r.width - width) / 2);
    }
    buffer.set_line(x, y, line, static_cast<std::uint16_t>(r.right() - x), style);
    ++y;
  }
}

void List::render(Buffer& buffer, Rect area, ListState& state) const {
  Rect r = area.intersection(buffer.area());
  if (block) {
    block->render(buffer, r);
    r = Block::inner(r);
  }
  if (items.empty()) {
    state.offset = 0;
    return;
  }
  if (r.empty()) return;
  // The list may have shrunk since the last frame, so a selection past the end moves to the last
  // item.
  if (state.selected && *state.selected >= items.size()) state.selected = items.size() - 1;
  if (state.offset >= items.size()) state.offset = 0;
  if (state.selected) {
    const std::size_t selected = *state.selected;
    if (selected < state.offset) state.offset = selected;
    // Rows from item `from` through the selected one. The loop below scrolls until they fit: with
    // 3 rows, one-line items and item 4 selected, the offset goes from 0 to 2. An item taller than
    // the area stops the loop by reaching the top itself.
    const auto height_from = [&](std::size_t from) {
      std::size_t height = 0;
      for (std::size_t i = from; i <= selected; ++i) height += std::max<std::size_t>(1, items[i].lines.size());
      return height;
    };
    while (state.offset < selected && height_from(state.offset) > r.height) ++state.offset;
  }
  // Applied to every item while something is selected, so that the texts stay aligned.
  const std::uint16_t indent =
      state.selected ? static_cast<std::uint16_t>(text_width(highlight_symbol)) : 0;
  std::uint16_t y = r.y;
  for (std::size_t i = state.offset; i < items.size() && y < r.bottom(); ++i) {
    const bool selected = state.selected == i;
    // An item without lines still takes one row, here as in the height sum above.
    const auto lines = std::max<std::size_t>(1, items[i].lines.size());
    const auto rows = static_cast<std::uint16_t>(std::min<std::size_t>(lines, r.bottom() - y));
    for (std::uint16_t row = 0; row < rows; ++row) {
      const auto line_y = static_cast<std::uint16_t>(y + row);
      if (selected && row == 0) buffer.set_string(r.x, line_y, highlight_symbol, {}, indent);
      if (row < items[i].lines.size() && r.width > indent)
        buffer.set_line(static_cast<std::uint16_t>(r.x + indent), line_y, items[i].lines[row],
                        static_cast<std::uint16_t>(r.width - indent));
    }
    // Laid over the finished text, across the full width and each visible row of the item.
    if (selected) buffer.set_style(Rect{r.x, y, r.width, rows}, highlight_style);
    y = static_cast<std::uint16_t>(y + rows);
  }
}

void Tabs::render(Buffer& buffer, Rect area) const {
  const Rect r = area.intersection(buffer.area());
  if (r.empty()) return;
  buffer.set_style(r, style);
  std::uint16_t x = r.x;
  // Draws at x and moves it on by the columns used; once the row is full, further pieces are
  // skipped.
  const auto put = [&](const Line& line, Style base) {
    if (x >= r.right()) return;
    x = static_cast<std::uint16_t>(
        x + buffer.set_line(x, r.y, line, static_cast<std::uint16_t>(r.right() - x), base));
  };
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) put(Line(divider), style);
    put(Line(padding_left), style);
    put(titles[i], i == selected ? highlight_style.patch(style) : style);
    put(Line(padding_right), style);
  }
}

}  // namespace orb::term
