// The page's commands that act on the desktop instead of the service: the start-at-login
// entry (set_autostart, get_autostart, on the shell's facility, on the command's task),
// showing a file selected in the file manager (reveal_in_folder) and opening a path with
// its default application (open_path), both as one job on the blocking pool. None sends
// anything to the service or writes a log line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <tl/expected.hpp>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/windows/autostart.h"

namespace orb::gui::commands {

// The file manager's ShowItems on the session bus with the path's file URI; when no one
// owns the file manager's name, the path's folder opened with its default application.
// Blocking. Failures: "failed to reveal in folder: {}" (a relative path too).
tl::expected<void, std::string> reveal_path_in_folder(const std::string& path);
// The path's file URI handed whole to its default application, never to a shell.
// Blocking; waits for the launch, not for the program. "failed to open path: {}".
tl::expected<void, std::string> open_path_with_default(const std::string& path);

void register_desktop_commands(app::CommandDispatcher& dispatcher, boost::asio::any_io_executor executor,
                               boost::asio::thread_pool& blocking, const windows::AutostartFacility& autostart);

}  // namespace orb::gui::commands
