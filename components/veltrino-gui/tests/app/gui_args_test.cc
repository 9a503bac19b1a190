/*
 * Checks how the command line is split into paths to send and a minimised start, and how relative
 * paths are resolved against a folder.
 */
#include "orb/gui/app/gui_args.h"

#include <gtest/gtest.h>

namespace orb::gui::app {
namespace {

using Args = std::vector<std::string>;

// Everything after the first "--send" is a path, even "--minimized" or a second "--send".
// "--minimized" counts only before it, and only when no paths follow: with "a" and "b" the start
// is not minimised, with a bare "--send" it is.
TEST(GuiArgs, SendPathsAndTheMinimisedStart) {
  struct Case {
    Args args;
    Args paths;
    bool minimized;
  };
  for (const Case& c : std::vector<Case>{
           {{"veltrino"}, {}, false},
           {{"veltrino", "--minimized"}, {}, true},
           {{"veltrino", "--minimized", "--send", "a", "b"}, {"a", "b"}, false},
           {{"veltrino", "--send", "--minimized"}, {"--minimized"}, false},
           {{"veltrino", "--minimized", "--send"}, {}, true},
           {{"veltrino", "--send"}, {}, false},
           {{"veltrino", "-x", "--minimized", "y"}, {}, true},
           {{"veltrino", "--Minimized"}, {}, false},
           {{"veltrino", "--minimised"}, {}, false},
           {{"veltrino", "--send", "a", "--send", "b"}, {"a", "--send", "b"}, false},
           {{"--send", "x"}, {"x"}, false},
       }) {
    EXPECT_EQ(send_paths_from_args(c.args), c.paths) << ::testing::PrintToString(c.args);
    EXPECT_EQ(started_minimized(c.args), c.minimized) << ::testing::PrintToString(c.args);
  }
}

// The join works on the text alone, so "../e" keeps its dots. Absolute paths pass unchanged, and
// an empty folder leaves "a" as it is.
TEST(GuiArgs, RelativePathsJoinTheStartersFolder) {
  EXPECT_EQ(resolve_send_paths({"a b", "/abs/c", "sub/d", "../e"}, "/home/u/Downloads"),
            (Args{"/home/u/Downloads/a b", "/abs/c", "/home/u/Downloads/sub/d",
                  "/home/u/Downloads/../e"}));
  EXPECT_EQ(resolve_send_paths({"a"}, ""), (Args{"a"}));
}

}  // namespace
}  // namespace orb::gui::app
