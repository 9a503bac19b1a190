// The check every way out of the terminal UI ends with: the terminal as the UI found
// it, read from everything the program wrote and from the pty's mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/pty_child.h"
#include "support/screen_model.h"

namespace orb::tui::testing_support {

inline void expect_restored(test::PtyChild& child, std::uint16_t columns = 100,
                            std::uint16_t rows = 30) {
  test::ScreenModel after(columns, rows);
  const std::string& output = child.output();
  ASSERT_NE(output.rfind("\x1b[?1049l"), std::string::npos) << "never left the alternate screen";
  after.feed(output);
  EXPECT_FALSE(after.alternate_screen()) << after.error();
  EXPECT_FALSE(after.bracketed_paste());
  EXPECT_TRUE(after.cursor_visible());
  const auto mode = child.terminal_mode();
  ASSERT_TRUE(mode.has_value()) << mode.error();
  EXPECT_TRUE(test::same_terminal_mode(*mode, child.initial_mode()));
}

}  // namespace orb::tui::testing_support
