// Stands in for transfer_tool_receive.cc until the receiving side exists: the CMake of
// the tool builds that file instead of this one as soon as it is there.
#include <fmt/format.h>

#include "transfer_tool.h"

namespace orb::transfer_tool {

int transfer_tool_receive(std::span<const std::string_view>) {
  fmt::print(stderr, "veltrino-transfer-tool receive is not built into this tool yet\n");
  return kExitUsage;
}

}  // namespace orb::transfer_tool
