// Reading the network name out of iw's link report.
#include "orb/runtime/wifi_ssid.h"

#include <gtest/gtest.h>

namespace orb::runtime {
namespace {

// Runs whole reports through parse_iw_link_ssid: the name is what follows "SSID:", trimmed, so
// "cafe:guest \r\n" keeps its inner colon and gives "cafe:guest". A blank name passes the search
// to the next line, and "BSSID:" does not match.
TEST(ParseIwLinkSsid, FindsTheFirstNonEmptySsidLine) {
  const struct {
    std::string output;
    std::optional<std::string> expected;
  } cases[] = {
      {"Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: home network\n\tfreq: 2437\n",
       "home network"},
      {"\tSSID: cafe:guest \r\n", "cafe:guest"},
      {"\tSSID:   \n\tSSID: second\n", "second"},
      {"Not connected.\n", std::nullopt},
      {"\tBSSID: 00:11:22:33:44:55\n", std::nullopt},
      {"", std::nullopt},
      {"SSID:x", "x"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.output);
    EXPECT_EQ(parse_iw_link_ssid(entry.output), entry.expected);
  }
}

}  // namespace
}  // namespace orb::runtime
