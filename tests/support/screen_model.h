// What a terminal shows after the bytes a program wrote, for tests: the main and the
// alternate screen as cells with styles, the cursor and its visibility, and the modes
// the terminal UI switches (alternate screen 1049, bracketed paste 2004, cursor 25).
// It understands only the sequences our terminal layer writes; anything else (another
// sequence, a control character, text past the right edge, half a wide character) is a
// failure the test sees, so a stray byte in the program's output cannot go unnoticed.
// Cells and widths are the terminal layer's own, so a wide character counts as the
// program counted it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orb/term/buffer.h"

namespace orb::test {

class ScreenModel {
 public:
  ScreenModel(std::uint16_t columns, std::uint16_t rows);

  // Feeds more output. False at the first byte the model does not accept; the model
  // stays failed (error() says why) and ignores the rest.
  bool feed(std::string_view bytes);
  bool failed() const { return error_.has_value(); }
  const std::string& error() const;

  // The window got a new size: both screens take it (contents kept where they fit).
  void resize(std::uint16_t columns, std::uint16_t rows);

  // The screen now shown (alternate while 1049 is on).
  const term::Buffer& screen() const { return alternate_ ? alternate_screen_ : main_screen_; }
  std::string row_text(std::uint16_t y) const { return screen().row_text(y); }
  // The row without its trailing blanks.
  std::string row_trimmed(std::uint16_t y) const;
  // Every row joined with line feeds, trailing blanks dropped.
  std::string text() const;
  // The first (x, y) where the text starts on a row, if shown.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> find(std::string_view text) const;

  bool alternate_screen() const { return alternate_; }
  bool bracketed_paste() const { return bracketed_paste_; }
  bool cursor_visible() const { return cursor_visible_; }
  std::uint16_t cursor_x() const { return x_; }
  std::uint16_t cursor_y() const { return y_; }

 private:
  void fail(std::string why);
  std::size_t parse_escape(std::string_view bytes);  // bytes used, 0 when incomplete
  void apply_csi(std::string_view parameters, char final);
  void apply_sgr(std::string_view parameters);
  term::Buffer& shown() { return alternate_ ? alternate_screen_ : main_screen_; }

  term::Buffer main_screen_;
  term::Buffer alternate_screen_;
  term::Style style_;
  std::uint16_t x_ = 0, y_ = 0;
  bool pending_wrap_ = false;  // the last column was written; the next glyph has no room
  std::uint16_t saved_x_ = 0, saved_y_ = 0;
  bool alternate_ = false;
  bool bracketed_paste_ = false;
  bool cursor_visible_ = true;
  std::string pending_;
  std::optional<std::string> error_;
};

}  // namespace orb::test
