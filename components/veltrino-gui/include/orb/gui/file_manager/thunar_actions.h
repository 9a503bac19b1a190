// Thunar's custom actions file holds the user's own actions beside ours, so it is edited,
// never replaced: it is read as markup, our action (unique-id "veltrino-send") is taken
// out or put in, and everything else is written back as it was read. A file that does
// not read as markup is left alone and the reason comes back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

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
// The arguments Thunar starts for `command` with `files` selected: %f is the first file,
// %F all of them, each shell-quoted, %% a percent sign; another %-code stands for
// nothing. The command then splits as a shell would; a command that does not split
// gives none.
std::optional<std::vector<std::string>> thunar_command_argv(std::string_view command,
                                                            const std::vector<std::string>& files);
// `text` without our action.
tl::expected<std::string, std::string> thunar_without_action(std::string_view text);

}  // namespace orb::gui::file_manager
