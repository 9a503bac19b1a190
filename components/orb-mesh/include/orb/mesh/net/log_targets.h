// The log target of the connection layer.
#pragma once

#include <string_view>

namespace orb::mesh {

inline constexpr std::string_view kConnectionLogTarget = "orb_mesh::connection";

}  // namespace orb::mesh
