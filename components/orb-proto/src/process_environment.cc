#include "orb/proto/process_environment.h"

#include <cstdlib>
#include <string>

namespace orb::proto {

std::optional<std::string_view> process_environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace orb::proto
