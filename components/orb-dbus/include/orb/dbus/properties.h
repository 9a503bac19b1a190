// Property dictionaries (a{sv}) as plain values. Peers choose the names and the types
// of what they send, so reading keeps only entries whose value is one of the types
// below and skips everything else (nested dictionaries, structs, unknown arrays);
// asking for a key with another type than it came with answers nothing, as if the key
// were absent. The same shapes nest as interface maps (a{sa{sv}}, InterfacesAdded) and
// object maps (a{oa{sa{sv}}}, GetManagedObjects).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orb/dbus/message.h"

namespace orb::dbus {

struct ObjectPath {
  std::string value;
  bool operator==(const ObjectPath&) const = default;
};

using Value = std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                           std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                           ObjectPath, std::vector<std::string>, std::vector<std::uint8_t>,
                           std::vector<ObjectPath>>;

using PropertyMap = std::map<std::string, Value, std::less<>>;
using InterfaceMap = std::map<std::string, PropertyMap, std::less<>>;
using ObjectMap = std::map<std::string, InterfaceMap, std::less<>>;

// The value under `key` when it has type T.
template <class T>
std::optional<T> property(const PropertyMap& properties, std::string_view key) {
  const auto found = properties.find(key);
  if (found == properties.end()) return std::nullopt;
  if (const T* value = std::get_if<T>(&found->second)) return *value;
  return std::nullopt;
}

// Each reads the dictionary at the message's position, leaving the position after it.
Result<PropertyMap> read_properties(const Message& message);
Result<InterfaceMap> read_interfaces(const Message& message);
Result<ObjectMap> read_objects(const Message& message);
// Reads an array of texts ('as', 'ao').
Result<std::vector<std::string>> read_texts(const Message& message);
// Reads one variant ('v') at the message's position; none when its contents have a
// type not listed in Value (they are skipped).
Result<std::optional<Value>> read_variant(const Message& message);

Result<void> append_properties(const Message& message, const PropertyMap& properties);
Result<void> append_variant(const Message& message, const Value& value);
// The value alone, as a property getter answers it.
Result<void> append_value(const Message& message, const Value& value);
// "b", "as", ...: the D-Bus type a Value is sent as.
std::string signature_of(const Value& value);

}  // namespace orb::dbus
