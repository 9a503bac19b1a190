/*
 * Tests the property readers and writers on messages built in memory and never sent. The helper
 * written creates a signal, lets the test append a body, seals it and rewinds it, after which the
 * readers run on it. The connection serves just to create messages. Besides the values, the tests
 * check where the cursor ends up, by reading on after skipped or nested content.
 */
#include "orb/dbus/properties.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace orb::dbus {
namespace {

using testing::BusFixture;

class PropertiesTest : public BusFixture {
 protected:
  // A sealed message whose body `write` appended, positioned at its first argument.
  Message written(const std::function<void(sd_bus_message*)>& write) {
    // Connects on first use and keeps the connection for later messages of the same test.
    if (!bus_) bus_ = connect();
    sd_bus_message* raw = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus_->get(), &raw, "/x", "org.example.X", "Y"), 0);
    // Adopting before `write` runs means the reference is dropped however the body turns out;
    // `raw` stays valid as long as `message` does.
    auto message = Message::adopt(raw);
    write(raw);
    // sd-bus lets a message be read only after sealing, and appended to only before. The 1 is the
    // serial number, which nothing here depends on because the message is not sent.
    EXPECT_GE(sd_bus_message_seal(raw, 1, 0), 0);
    EXPECT_TRUE(message.rewind());
    return message;
  }

  std::shared_ptr<Bus> bus_;
};

TEST_F(PropertiesTest, KeepsListedTypesAndSkipsTheRest) {
  const auto message = written([](sd_bus_message* m) {
    // The 10 is the number of entries that follow, each a key, a signature and the values for it.
    // Arrays carry a count of their own, as in "ay", 3, 1, 2, 3. A changed entry needs its counts
    // changed too, since sd-bus cannot check variadic arguments.
    sd_bus_message_append(m, "a{sv}", 10,                                 //
                          "Powered", "b", 1,                              //
                          "RSSI", "n", -60,                               //
                          "SupportedInstances", "y", 4,                   //
                          "Address", "s", "AA:BB:CC:DD:EE:FF",            //
                          "Adapter", "o", "/org/bluez/hci0",              //
                          "UUIDs", "as", 2, "one", "two",                 //
                          "Manufacturer", "a{qv}", 1, 76, "s", "nested",  //
                          "Pair", "(ii)", 1, 2,                           //
                          "Value", "ay", 3, 1, 2, 3,                      //
                          "Offset", "q", 22);
  });
  auto properties = read_properties(message);
  ASSERT_TRUE(properties) << properties.error().display();
  EXPECT_EQ(property<bool>(*properties, "Powered"), true);
  EXPECT_EQ(property<std::int16_t>(*properties, "RSSI"), -60);
  EXPECT_EQ(property<std::uint8_t>(*properties, "SupportedInstances"), 4);
  EXPECT_EQ(property<std::string>(*properties, "Address"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(property<ObjectPath>(*properties, "Adapter"), ObjectPath{"/org/bluez/hci0"});
  EXPECT_EQ(property<std::vector<std::string>>(*properties, "UUIDs"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(property<std::vector<std::uint8_t>>(*properties, "Value"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(property<std::uint16_t>(*properties, "Offset"), 22);
  // Skipped types leave no entry, and the entries after them still read.
  EXPECT_EQ(properties->count("Manufacturer"), 0u);
  // "Value" and "Offset" come after this entry, so finding them above shows that skipping left the
  // cursor at the right place.
  EXPECT_EQ(properties->count("Pair"), 0u);
  // Asked with another type than it came with, a key answers nothing.
  EXPECT_EQ(property<std::string>(*properties, "Powered"), std::nullopt);
  // No conversion takes place, even where it would lose nothing: an 'n' is not found as a 32-bit
  // number, nor a path as a string.
  EXPECT_EQ(property<std::int32_t>(*properties, "RSSI"), std::nullopt);
  EXPECT_EQ(property<std::string>(*properties, "Adapter"), std::nullopt);
  EXPECT_EQ(property<bool>(*properties, "Absent"), std::nullopt);
}

TEST_F(PropertiesTest, AppendedPropertiesReadBackEqual) {
  // The spelled-out types choose the alternative and thus the signature: std::uint16_t{7} travels
  // as 'q'. 1 << 31 is 2147483648, too large for a signed 32-bit number, so a mix-up of 'u' and
  // 'i' would show. The empty "Includes" has to come back as an empty array and not vanish.
  const PropertyMap sent = {
      {"Type", std::string("peripheral")},
      {"ServiceUUIDs", std::vector<std::string>{"f81d4fae-7dec-11d0-a765-00a0c91e6bf6"}},
      {"Discoverable", true},
      {"Includes", std::vector<std::string>{}},
      {"Characteristics", std::vector<ObjectPath>{{"/a/b"}, {"/a/c"}}},
      {"Value", std::vector<std::uint8_t>{0, 255}},
      {"Timeout", std::uint16_t{7}},
      {"Count", std::uint32_t{1} << 31},
      {"Big", std::int64_t{-5}},
      {"Ratio", 0.5},
  };
  const auto message = written([&](sd_bus_message* m) {
    // `m` is borrowed from written, so share is needed; adopt would drop a reference that written
    // still owns.
    auto appended = append_properties(Message::share(m), sent);
    EXPECT_TRUE(appended) << appended.error().display();
  });
  auto properties = read_properties(message);
  ASSERT_TRUE(properties) << properties.error().display();
  EXPECT_EQ(*properties, sent);
}

TEST_F(PropertiesTest, InterfaceAndObjectMapsNestDictionaries) {
  const auto message = written([](sd_bus_message* m) {
    // The outer array and its entry are opened by hand, and the inner dictionary is appended in
    // one call. The signature loses its braces from 'a' to 'e', just as read_dictionary expects.
    sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}");
    sd_bus_message_open_container(m, 'e', "oa{sa{sv}}");
    sd_bus_message_append(m, "o", "/org/bluez/hci0");
    sd_bus_message_append(m, "a{sa{sv}}", 2,                      //
                          "org.bluez.Adapter1", 1, "Powered", "b", 0,  //
                          "org.bluez.GattManager1", 0);
    sd_bus_message_close_container(m);
    sd_bus_message_close_container(m);
    sd_bus_message_append(m, "s", "after");
  });
  auto objects = read_objects(message);
  ASSERT_TRUE(objects) << objects.error().display();
  ASSERT_EQ(objects->count("/org/bluez/hci0"), 1u);
  const auto& interfaces = objects->at("/org/bluez/hci0");
  EXPECT_EQ(property<bool>(interfaces.at("org.bluez.Adapter1"), "Powered"), false);
  EXPECT_TRUE(interfaces.at("org.bluez.GattManager1").empty());
  // Reads the argument after the dictionary, which works only if each nested level was left
  // properly.
  EXPECT_EQ(read_text(message), "after");
}

TEST_F(PropertiesTest, AnotherShapeThanADictionaryIsAnError) {
  // An "as" is an array too, but its elements are not "{sv}" entries, so entering the container
  // already fails.
  const auto message = written([](sd_bus_message* m) { sd_bus_message_append(m, "as", 1, "x"); });
  EXPECT_FALSE(read_properties(message));
}

}  // namespace
}  // namespace orb::dbus
