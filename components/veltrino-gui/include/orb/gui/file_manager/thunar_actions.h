// Thunar's custom actions file holds the user's own actions beside ours, so it is edited,
// never replaced: it is read as markup, our action (unique-id "veltrino-send") is taken
// out or put in, and everything else is written back as it was read. A file that does
// not read as markup is left alone and the reason comes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orb::gui::file_manager {

struct ThunarAction {
  std::string name;
  std::string command;
};

// Our action in `text` (the file's content), or none.
tl::expected<std::optional<ThunarAction>, std::string> thunar_find_action(std::string_view text);
// `text` with our action replaced by (or added as) one named `label` that runs
// `'<program>' --send %F` for files of every kind and folders. Empty text is a new file.
tl::expected<std::string, std::string> thunar_with_action(std::string_view text, std::string_view program,
                                                          std::string_view label);
// `text` without our action.
tl::expected<std::string, std::string> thunar_without_action(std::string_view text);

}  // namespace orb::gui::file_manager
