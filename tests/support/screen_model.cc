/*
 * Replays a program's terminal output onto two cell buffers and gives up at the first thing it
 * does not accept. Output enters through feed, which draws glyphs at the cursor in the current
 * style and hands escape sequences to parse_escape, from where they go on to apply_csi and
 * apply_sgr. A sequence or character cut off at the end of one call waits in pending_ for the
 * next, so a test may feed output in whatever pieces it was read. The text queries look at
 * whichever of the two screens is shown.
 */
#include "support/screen_model.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "orb/proto/utf8.h"
#include "orb/term/width.h"

namespace orb::test {
namespace {

// Keeps failure messages short and readable: at most 24 bytes, with everything outside printable
// ASCII in hex, so an escape byte shows as \x1b.
std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 24)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Empty parameters give an empty list, which the callers read as defaults; a missing or malformed
// number anywhere gives nullopt, which they turn into a failure.
std::optional<std::vector<int>> numbers_of(std::string_view parameters) {
  std::vector<int> numbers;
  if (parameters.empty()) return numbers;
  // The bound includes the size itself so that a trailing separator is caught: for "31;" the
  // second pass starts at 3, finds an empty part and returns nullopt.
  for (std::size_t at = 0; at <= parameters.size();) {
    const std::size_t end = std::min(parameters.find(';', at), parameters.size());
    const std::string_view part = parameters.substr(at, end - at);
    int value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    at = end + 1;
  }
  return numbers;
}

term::Buffer resized(const term::Buffer& old, std::uint16_t columns, std::uint16_t rows) {
  term::Buffer out(columns, rows);
  for (std::uint16_t y = 0; y < std::min(rows, old.height()); ++y)
    for (std::uint16_t x = 0; x < std::min(columns, old.width()); ++x) {
      const term::Cell& cell = old.at(x, y);
      // A wide glyph is copied once, from its first cell and with its width; copying its
      // continuation cell as well would treat half a character as a glyph.
      if (!cell.is_continuation()) out.put_glyph(x, y, cell.glyph, cell.width, cell.style);
    }
  return out;
}

}  // namespace

ScreenModel::ScreenModel(std::uint16_t columns, std::uint16_t rows)
    : main_screen_(columns, rows), alternate_screen_(columns, rows) {}

const std::string& ScreenModel::error() const {
  static const std::string kNone;
  return error_ ? *error_ : kNone;
}

// Only the first reason is kept, since later ones may be mere consequences of it.
void ScreenModel::fail(std::string why) {
  if (!error_) error_ = std::move(why);
}

void ScreenModel::resize(std::uint16_t columns, std::uint16_t rows) {
  main_screen_ = resized(main_screen_, columns, rows);
  alternate_screen_ = resized(alternate_screen_, columns, rows);
  // The cursor is pulled back onto the screen: column 99 becomes 79 when the width shrinks to 80.
  x_ = std::min<std::uint16_t>(x_, static_cast<std::uint16_t>(columns - 1));
  y_ = std::min<std::uint16_t>(y_, static_cast<std::uint16_t>(rows - 1));
  pending_wrap_ = false;
}

std::string ScreenModel::row_trimmed(std::uint16_t y) const {
  std::string row = row_text(y);
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

std::string ScreenModel::text() const {
  std::string out;
  for (std::uint16_t y = 0; y < screen().height(); ++y) {
    if (y > 0) out.push_back('\n');
    out += row_trimmed(y);
  }
  return out;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ScreenModel::find(std::string_view text) const {
  for (std::uint16_t y = 0; y < screen().height(); ++y) {
    const std::string row = row_text(y);
    const std::size_t at = row.find(text);
    if (at == std::string::npos) continue;
    // The match is a byte offset, but callers want a column. With two wide three-byte characters
    // before the text, offset 6 becomes column 4.
    return std::pair{static_cast<std::uint16_t>(term::text_width(row.substr(0, at))), y};
  }
  return std::nullopt;
}

// Codes act from left to right on the style of glyphs drawn later; cells already drawn keep
// theirs. When a code is refused, those before it have already taken effect.
void ScreenModel::apply_sgr(std::string_view parameters) {
  const auto numbers = numbers_of(parameters);
  if (!numbers) return fail(fmt::format("SGR with parameters \"{}\"", parameters));
  if (numbers->empty()) {
    style_ = {};
    return;
  }
  const auto& n = *numbers;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const int v = n[i];
    if (v == 0) {
      style_ = {};
    } else if (v == 1) {
      style_.bold = true;
    } else if (v == 7) {
      style_.reverse = true;
    } else if (v >= 30 && v <= 37) {
      style_.fg = term::Color::indexed(static_cast<std::uint8_t>(v - 30));
    } else if (v >= 90 && v <= 97) {
      // The bright colours follow the eight plain ones, so 93 becomes index 93 - 90 + 8 = 11.
      style_.fg = term::Color::indexed(static_cast<std::uint8_t>(v - 90 + 8));
    } else if (v >= 40 && v <= 47) {
      style_.bg = term::Color::indexed(static_cast<std::uint8_t>(v - 40));
    } else if (v >= 100 && v <= 107) {
      style_.bg = term::Color::indexed(static_cast<std::uint8_t>(v - 100 + 8));
    } else if ((v == 38 || v == 48) && i + 4 < n.size() && n[i + 1] == 2 && n[i + 2] >= 0 &&
               n[i + 2] < 256 && n[i + 3] >= 0 && n[i + 3] < 256 && n[i + 4] >= 0 &&
               n[i + 4] < 256) {
      const auto colour = term::Color::rgb(static_cast<std::uint8_t>(n[i + 2]),
                                           static_cast<std::uint8_t>(n[i + 3]),
                                           static_cast<std::uint8_t>(n[i + 4]));
      (v == 38 ? style_.fg : style_.bg) = colour;
      // Skips the four numbers just used; the loop's own step then moves past the 38 or 48. In
      // "38;2;255;128;0;1" the next code read is the 1 at index 5.
      i += 4;
    } else {
      return fail(fmt::format("SGR {} in \"{}\"", v, parameters));
    }
  }
}

void ScreenModel::apply_csi(std::string_view parameters, char final) {
  if (!parameters.empty() && parameters[0] == '?') {
    const std::string_view mode = parameters.substr(1);
    if (final != 'h' && final != 'l') return fail(fmt::format("CSI ?{}{}", mode, final));
    const bool on = final == 'h';
    if (mode == "1049") {
      // Switching to the screen already shown changes nothing; otherwise a second "on" would clear
      // the alternate screen and overwrite the saved cursor.
      if (on == alternate_) return;
      if (on) {
        // Entering clears the alternate screen but leaves the cursor where it was; leaving puts
        // the cursor back to the position saved here. The style carries over both ways.
        saved_x_ = x_;
        saved_y_ = y_;
        alternate_screen_.reset();
      } else {
        x_ = saved_x_;
        y_ = saved_y_;
      }
      alternate_ = on;
      pending_wrap_ = false;
    } else if (mode == "2004") {
      bracketed_paste_ = on;
    } else if (mode == "25") {
      cursor_visible_ = on;
    } else {
      fail(fmt::format("private mode {}", mode));
    }
    return;
  }
  if (final == 'm') return apply_sgr(parameters);
  const auto numbers = numbers_of(parameters);
  if (!numbers) return fail(fmt::format("CSI {}{}", parameters, final));
  if (final == 'H') {
    // Positions on the wire count from 1 and a missing one means 1, so "H" alone goes to the top
    // left and "5;10H" to x_ 9, y_ 4. A position off the screen is a failure, not clamped, so that
    // a program drawing for the wrong size is noticed.
    const int row = numbers->size() > 0 ? (*numbers)[0] : 1;
    const int column = numbers->size() > 1 ? (*numbers)[1] : 1;
    if (numbers->size() > 2 || row < 1 || column < 1 || row > screen().height() ||
        column > screen().width())
      return fail(fmt::format("cursor move to {};{} on {}x{}", row, column, screen().width(),
                              screen().height()));
    x_ = static_cast<std::uint16_t>(column - 1);
    y_ = static_cast<std::uint16_t>(row - 1);
    pending_wrap_ = false;
    return;
  }
  // Only the clear of the whole screen is accepted, and it leaves the cursor in place.
  if (final == 'J' && *numbers == std::vector<int>{2}) {
    shown().reset();
    return;
  }
  fail(fmt::format("CSI {}{}", parameters, final));
}

// Zero tells feed to wait for more bytes, so a refused sequence must return something else: it
// claims all the bytes, and feed then stops because the model has failed.
std::size_t ScreenModel::parse_escape(std::string_view bytes) {
  if (bytes.size() < 2) return 0;
  if (bytes[1] != '[') {
    fail(fmt::format("escape sequence \"{}\"", printable(bytes)));
    return bytes.size();
  }
  std::size_t at = 2;
  while (at < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[at]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) {
      fail(fmt::format("broken CSI \"{}\"", printable(bytes)));
      return bytes.size();
    }
    ++at;
  }
  if (at == bytes.size()) return 0;
  // For ESC [1;31m the scan stops at index 6, the parameters are the four bytes from index 2, and
  // 7 bytes are used.
  apply_csi(bytes.substr(2, at - 2), bytes[at]);
  return at + 1;
}

bool ScreenModel::feed(std::string_view bytes) {
  if (failed()) return false;
  pending_.append(bytes);
  std::size_t at = 0;
  while (at < pending_.size() && !failed()) {
    const std::string_view rest = std::string_view(pending_).substr(at);
    if (rest[0] == '\x1b') {
      const std::size_t used = parse_escape(rest);
      if (used == 0) break;
      at += used;
      continue;
    }
    // A glyph, unless its bytes may still be coming.
    const int length = proto::utf8_sequence_length(rest);
    if (length < 0) {
      const auto lead = static_cast<unsigned char>(rest[0]);
      const std::size_t expected = lead >= 0xF5 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
      // The lead byte tells how long the character should be. If fewer bytes are here, the rest
      // may come with the next call; if enough are here, the sequence is truly invalid.
      if (expected > rest.size()) break;
      fail(fmt::format("invalid UTF-8 \"{}\"", printable(rest)));
      break;
    }
    std::size_t next = 0;
    const term::Glyph glyph = term::next_glyph(rest, 0, next);
    if (term::is_control(glyph.base)) {
      fail(fmt::format("control character \"{}\"", printable(rest)));
      break;
    }
    if (glyph.width == 0 && (x_ > 0 || pending_wrap_)) {
      // Marks whose character came in an earlier read ride on the cell before.
      std::uint16_t cell_x = pending_wrap_ ? x_ : static_cast<std::uint16_t>(x_ - 1);
      // The cell before the cursor may be the second half of a wide character; the mark belongs to
      // the first half, one cell further left.
      if (shown().at(cell_x, y_).is_continuation() && cell_x > 0) --cell_x;
      const term::Cell cell = shown().at(cell_x, y_);
      shown().put_glyph(cell_x, y_, cell.glyph + std::string(glyph.bytes), cell.width, cell.style);
      at += next;
      continue;
    }
    if (glyph.width == 0) {
      fail(fmt::format("zero-width text without a character \"{}\"", printable(rest)));
      break;
    }
    // Wrapping is never imitated. A wide character at column 79 of 80 fails too, since 79 + 2 is
    // more than 80.
    if (pending_wrap_ || x_ + glyph.width > shown().width()) {
      fail(fmt::format("text past the right edge at row {}: \"{}\"", y_ + 1, printable(rest)));
      break;
    }
    shown().put_glyph(x_, y_, glyph.bytes, glyph.width, style_);
    const int moved = x_ + glyph.width;
    if (moved >= shown().width()) {
      // The cursor stays on the start of the glyph that filled the row, which is where a late
      // combining mark looks for its cell. A cursor move, a screen switch or a resize clears the
      // flag.
      pending_wrap_ = true;
    } else {
      x_ = static_cast<std::uint16_t>(moved);
    }
    at += next;
  }
  // Drops what was consumed and keeps an unfinished tail. This waits until after the loop because
  // the views used there point into pending_.
  pending_.erase(0, at);
  return !failed();
}

}  // namespace orb::test
