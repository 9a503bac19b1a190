// The full-screen terminal object: the frame last written, the frame being drawn and
// the diff writer between them. Each draw hands the caller a blank buffer of the
// current size, takes the cursor position it asks for, and writes the step from the
// previous frame as one write to the sink. After a resize the next frame is a full
// repaint. A sink failure is the draw's error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "orb/term/buffer.h"
#include "orb/term/diff_writer.h"

namespace orb::term {

struct Frame {
  Buffer& buffer;
  std::optional<CursorPosition> cursor;
  Rect area() const { return buffer.area(); }
};

class Terminal {
 public:
  using Sink = std::function<tl::expected<void, std::string>(std::string_view)>;

  Terminal(std::uint16_t width, std::uint16_t height, Sink sink);

  std::uint16_t width() const { return current_.width(); }
  std::uint16_t height() const { return current_.height(); }

  // A new size: the next frame clears the screen and is drawn whole.
  void resize(std::uint16_t width, std::uint16_t height);
  // The screen may hold anything (a resume from the background): draw the next whole.
  void request_full_repaint() { full_repaint_ = true; }

  // Draws one frame; returns the number of bytes written.
  tl::expected<std::size_t, std::string> draw(const std::function<void(Frame&)>& paint);

  // What the terminal shows now.
  const Buffer& shown() const { return current_; }

 private:
  Buffer current_;
  Buffer next_;
  DiffWriter writer_;
  Sink sink_;
  bool full_repaint_ = true;
};

}  // namespace orb::term
