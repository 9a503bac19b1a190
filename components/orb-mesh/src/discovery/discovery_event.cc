// Display and debug forms of discovery failures.
#include "orb/mesh/discovery/discovery_event.h"

#include "orb/proto/quoted_text.h"

namespace orb::mesh {

// Four kinds append detail_ to a fixed prefix; AlreadyStopped ignores it. A value outside the
// enumerators falls through to an empty string.
std::string DiscoveryError::display() const {
  switch (kind_) {
    case Kind::Registration:
      return "service registration failed: " + detail_;
    case Kind::Browse:
      return "browse failed: " + detail_;
    case Kind::Parse:
      return "failed to parse peer data: " + detail_;
    case Kind::AlreadyStopped:
      return "discovery service already stopped";
    case Kind::Bluetooth:
      return "bluetooth error: " + detail_;
  }
  return {};
}

// Builds the kind's name followed by the quoted detail in parentheses, appending in place to one
// string.
std::string DiscoveryError::debug() const {
  std::string name;
  switch (kind_) {
    case Kind::Registration:
      name = "Registration";
      break;
    case Kind::Browse:
      name = "Browse";
      break;
    case Kind::Parse:
      name = "Parse";
      break;
    case Kind::AlreadyStopped:
      // Returns before the parentheses are added, since this kind is shown without a detail.
      return "AlreadyStopped";
    case Kind::Bluetooth:
      name = "Bluetooth";
      break;
  }
  name += "(";
  proto::append_quoted_text(name, detail_);
  name += ")";
  return name;
}

}  // namespace orb::mesh
