// The page's four popup commands: the test popup, the placement read from and saved to
// the service (stored for the stack and applied to the open popups at once), and a
// popup's content by the id in its address. Popups open and move on the main loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "orb/gui/commands/command_dispatcher.h"
#include "orb/gui/link/ipc_request_path.h"
#include "orb/gui/popups/popup_placement.h"
#include "orb/gui/popups/popup_registry.h"

namespace orb::gui::commands {

struct PopupCommandHost {
  const popups::PopupRegistry& registry;
  // show_text_popup, run on the main loop; its answer.
  std::function<tl::expected<void, std::string>(const std::string& sender_name, const std::string& text)>
      show_text_popup;
  // relayout_popups, run on the main loop.
  std::function<void()> relayout_popups;
};

// The placement argument as the page sends it, by the rules of the stored text.
tl::expected<popups::PopupPlacement, std::string> placement_argument(const nlohmann::json& value);

void register_popup_commands(app::CommandDispatcher& dispatcher, link::IpcRequestPath& requests,
                             boost::asio::any_io_executor executor, PopupCommandHost host);

}  // namespace orb::gui::commands
