/*
 * Builds a client error from the system's message for an errno value.
 */
#include "orb/cli/client_error.h"

#include <cstring>

namespace orb::cli {

ClientError ClientError::io(int error_number) {
  return io_text(std::strerror(error_number));
}

}  // namespace orb::cli
