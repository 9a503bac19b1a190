// Any text drawn by the widgets, then written by the diff writer from one frame to the
// next: the screen model, which accepts no byte but the writer's own sequences, must
// take the output without failing and end up showing exactly the frame. So no text a
// peer sends (escapes, controls, invalid UTF-8, wide or zero-width characters) can put
// anything but cells on the terminal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orb/term/diff_writer.h"
#include "orb/term/widgets.h"
#include "support/screen_model.h"

using namespace orb::term;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint16_t width = static_cast<std::uint16_t>(1 + data[0] % 40);
  const std::uint16_t height = static_cast<std::uint16_t>(1 + data[1] % 12);
  const std::uint8_t mode = data[2];
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t half = text.size() / 2;

  Buffer empty(width, height), first(width, height), second(width, height);
  Paragraph{Text{Line(std::string(text.substr(0, half)), fg(Color::indexed(mode % 16)))},
            {}, static_cast<Wrap>(mode % 3)}
      .render(first, first.area());
  Block{Line(std::string(text.substr(half))), fg(colors::kCyan)}.render(second, second.area());
  second.set_string(static_cast<std::uint16_t>(mode % width), static_cast<std::uint16_t>(mode % height),
                    text, Style{}.with_bg(Color::rgb(mode, 44, 52)), width);

  DiffWriter writer;
  orb::test::ScreenModel model(width, height);
  const std::optional<CursorPosition> cursor =
      mode & 0x80 ? std::optional<CursorPosition>(CursorPosition{static_cast<std::uint16_t>(mode % width), 0})
                  : std::nullopt;
  if (!model.feed(writer.render(empty, first, cursor, true))) std::abort();
  if (!(model.screen() == first)) std::abort();
  if (!model.feed(writer.render(first, second, std::nullopt, false))) std::abort();
  if (!(model.screen() == second)) std::abort();
  if (model.cursor_visible()) std::abort();
  return 0;
}
