/*
 * Lays one style over another, where modifiers can be switched on but not off, and adds up the
 * display columns of a line.
 */
#include "orb/term/style.h"

#include "orb/term/width.h"

namespace orb::term {

Style Style::patch(const Style& below) const {
  Style out = below;
  if (fg) out.fg = fg;
  if (bg) out.bg = bg;
  out.bold = below.bold || bold;
  out.reverse = below.reverse || reverse;
  return out;
}

std::size_t Line::width() const {
  std::size_t width = 0;
  for (const auto& span : spans) width += text_width(span.text);
  return width;
}

}  // namespace orb::term
