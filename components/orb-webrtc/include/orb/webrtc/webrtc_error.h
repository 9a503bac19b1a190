// The one error type of the data-channel stack: a refusal or failure with the text a
// caller shows or logs. Every public operation that can fail returns it as a value.
#pragma once

#include <string>

namespace orb::webrtc {

struct WebRtcError {
  std::string message;
  const std::string& text() const { return message; }
};

}  // namespace orb::webrtc
