// Bluetooth addresses between BlueZ's text and the 48-bit integers the books key on.
#include "orb/mesh/discovery/ble/ble_address.h"

#include <gtest/gtest.h>

namespace orb::mesh::ble {
namespace {

TEST(BleAddress, TextAndIntegerRoundTrip) {
  const struct {
    std::uint64_t address;
    const char* text;
  } cases[] = {
      {0xAABBCCDDEEFF, "AA:BB:CC:DD:EE:FF"},
      {0x000000000001, "00:00:00:00:00:01"},
      {0x0A0B0C0D0E0F, "0A:0B:0C:0D:0E:0F"},
  };
  // Text is written with leading zeros and in upper case.
  for (const auto& c : cases) {
    EXPECT_EQ(ble_address_text(c.address), c.text);
    EXPECT_EQ(ble_address_parse(c.text), c.address) << c.text;
  }
  // Bits above the 48th are dropped when writing: the leading FF doesn't show. Parsing takes lower
  // case too.
  EXPECT_EQ(ble_address_text(0xFF'AABBCCDDEEFF), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(ble_address_parse("aa:bb:cc:dd:ee:ff"), 0xAABBCCDDEEFFu);
}

TEST(BleAddress, RefusesMalformedText) {
  // "AAA:B:CC:DD:EE:FF" has the right length, 17, and the right characters; only the place of its
  // colons is wrong, so a check of length and digits would let it through.
  const char* refused[] = {"", "AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:", "AA-BB-CC-DD-EE-FF",
                           "AA:BB:CC:DD:EE:FG", "AAA:B:CC:DD:EE:FF", "AA_BB_CC_DD_EE_FF"};
  for (const char* text : refused) EXPECT_EQ(ble_address_parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace orb::mesh::ble
