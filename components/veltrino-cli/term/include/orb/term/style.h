// What a cell looks like: a foreground and a background colour (the terminal's own
// default, one of the sixteen standard colours, or RGB) and two modifiers. Styles
// compose: `patch` lays one over another, keeping what the upper one leaves unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orb::term {

struct Color {
  enum class Kind : std::uint8_t { Indexed, Rgb };
  Kind kind = Kind::Indexed;
  std::uint8_t index = 0;  // 0..15 for Indexed
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color indexed(std::uint8_t index) { return {Kind::Indexed, index, 0, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::Rgb, 0, r, g, b};
  }
  bool operator==(const Color&) const = default;
};

namespace colors {
inline constexpr Color kBlack = Color::indexed(0);
inline constexpr Color kRed = Color::indexed(1);
inline constexpr Color kGreen = Color::indexed(2);
inline constexpr Color kYellow = Color::indexed(3);
inline constexpr Color kBlue = Color::indexed(4);
inline constexpr Color kMagenta = Color::indexed(5);
inline constexpr Color kCyan = Color::indexed(6);
inline constexpr Color kGrey = Color::indexed(7);
inline constexpr Color kDarkGrey = Color::indexed(8);
inline constexpr Color kWhite = Color::indexed(15);
}  // namespace colors

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  bool bold = false;
  bool reverse = false;

  Style& with_fg(Color c) { fg = c; return *this; }
  Style& with_bg(Color c) { bg = c; return *this; }
  Style& with_bold() { bold = true; return *this; }
  // The colours this style sets replace those of `below`; modifiers add up.
  Style patch(const Style& below) const;
  bool operator==(const Style&) const = default;
};

inline Style fg(Color c) { return Style{}.with_fg(c); }

// A run of text in one style, a line of runs, a block of lines.
struct Span {
  std::string text;
  Style style;
  bool operator==(const Span&) const = default;
};

enum class Alignment : std::uint8_t { Left, Center };

struct Line {
  std::vector<Span> spans;
  Alignment alignment = Alignment::Left;

  Line() = default;
  Line(std::vector<Span> spans) : spans(std::move(spans)) {}  // NOLINT: a line of spans
  Line(std::string text, Style style = {}) : spans{Span{std::move(text), style}} {}  // NOLINT
  std::size_t width() const;
  bool operator==(const Line&) const = default;
};

using Text = std::vector<Line>;

}  // namespace orb::term
