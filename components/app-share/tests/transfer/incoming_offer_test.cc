// The labels the history rows and events of incoming transfers name their transport by.
#include "orb/share/transfer/incoming_offer.h"

#include <gtest/gtest.h>

namespace orb::share {
namespace {

TEST(TransportLabel, EachTransportHasTheLabelItsRowsAreWrittenWith) {
  const struct {
    Transport transport;
    std::string_view label;
  } cases[] = {
      {Transport::Tcp, "tcp"},
      {Transport::RadioProxy, "radio-proxy"},
      {Transport::Quic, "quic"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transport_label(c.transport), c.label);
}

}  // namespace
}  // namespace orb::share
