/*
 * Turns an errno value into a ClientError that carries the system's message text.
 */
#include "orb/client/client_error.h"

#include <cstring>

namespace orb::client {

ClientError ClientError::io(int error_number) {
  return io_text(std::strerror(error_number));
}

}  // namespace orb::client
