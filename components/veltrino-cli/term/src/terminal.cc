/*
 * Draws frames using two buffers of equal size. Each draw paints into a blank next_, has the
 * writer turn the pair into bytes, then swaps them so the new frame becomes the one to compare
 * with. The sink receives the bytes only if there are any.
 */
#include "orb/term/terminal.h"

#include <utility>

namespace orb::term {

Terminal::Terminal(std::uint16_t width, std::uint16_t height, Sink sink)
    : current_(width, height), next_(width, height), sink_(std::move(sink)) {}

void Terminal::resize(std::uint16_t width, std::uint16_t height) {
  if (width == current_.width() && height == current_.height()) return;
  current_ = Buffer(width, height);
  next_ = Buffer(width, height);
  // The fresh blank buffers no longer describe what the screen shows.
  full_repaint_ = true;
}

tl::expected<std::size_t, std::string> Terminal::draw(const std::function<void(Frame&)>& paint) {
  next_.reset();
  Frame frame{next_, std::nullopt};
  paint(frame);
  // A cursor outside the buffer is dropped rather than moved.
  if (frame.cursor &&
      (frame.cursor->x >= next_.width() || frame.cursor->y >= next_.height()))
    frame.cursor.reset();
  const std::string bytes = writer_.render(current_, next_, frame.cursor, full_repaint_);
  full_repaint_ = false;
  std::swap(current_, next_);
  if (bytes.empty()) return 0;
  if (auto written = sink_(bytes); !written) {
    // The terminal's state is unknown now: the next frame, if any, is drawn whole.
    full_repaint_ = true;
    return tl::unexpected(written.error());
  }
  return bytes.size();
}

}  // namespace orb::term
