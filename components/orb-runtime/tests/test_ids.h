// Device ids for tests, told apart by their first (and optionally last) byte.
#pragma once

#include <cstdint>

#include "orb/proto/uuid.h"

namespace orb::runtime::testing {

inline proto::Uuid id_of(std::uint8_t first, std::uint8_t last = 0) {
  proto::Uuid id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

}  // namespace orb::runtime::testing
