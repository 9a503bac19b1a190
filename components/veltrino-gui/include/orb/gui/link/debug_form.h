// The form in which an unexpected reply is logged: the variant's name and its members
// in braces, in the order and under the names of the JSON form ("SettingValue { key:
// \"k\", value: None }"), nested records under their type names, optional values as
// None or Some(…), texts quoted; a variant without members is its name alone.
#pragma once

#include <string>

#include "orb/proto/ipc_response.h"

namespace orb::gui::link {

std::string ipc_response_debug_form(const proto::IpcResponse& response);

}  // namespace orb::gui::link
