// Rectangles of the screen and the solver that cuts one into rows or columns. A
// constraint asks for a fixed length, at least a length, or a share of what is left.
// Lengths and minimums are served in order while room lasts (later ones are cut first
// when the area is too small); what remains goes to the Fill constraints by weight (the
// last Fill takes the rounding), or, without any Fill, to the first Min; with neither,
// it stays unused after the last rectangle.
#pragma once

#include <cstdint>
#include <vector>

namespace orb::term {

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  bool empty() const { return width == 0 || height == 0; }
  // The part of this rectangle inside `other`.
  Rect intersection(const Rect& other) const;
  // One cell in from every side (an empty rectangle when too small).
  Rect inner() const;
  bool operator==(const Rect&) const = default;
};

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Fill };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;

  bool operator==(const Constraint&) const = default;
};

inline constexpr Constraint Length(std::uint16_t n) { return {Constraint::Kind::Length, n}; }
inline constexpr Constraint Min(std::uint16_t n) { return {Constraint::Kind::Min, n}; }
inline constexpr Constraint Fill(std::uint16_t weight) { return {Constraint::Kind::Fill, weight}; }

enum class Direction : std::uint8_t { Vertical, Horizontal };

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

// A rectangle of at most width × height centred in the area (the extra row or column
// of an uneven split goes after it).
Rect centered_rect(std::uint16_t width, std::uint16_t height, Rect area);

}  // namespace orb::term
