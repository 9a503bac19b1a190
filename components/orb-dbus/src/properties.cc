/*
 * Converts between D-Bus message bodies and Value, a variant over the supported types, and maps of
 * such values. Reading nests: read_objects uses read_interfaces, which uses read_properties, which
 * calls read_variant for each entry, all moving the one cursor of the message. A value of an
 * unsupported type is stepped over and comes back as an empty optional, not as an error. Appending
 * goes the other way, with signature_of tying each alternative of Value to its D-Bus type. A
 * failed read can leave the cursor inside a container, so rewind before reading that message
 * again.
 */
#include "orb/dbus/properties.h"

#include <systemd/sd-bus.h>

namespace orb::dbus {
namespace {

Error failed(int r, std::string_view what) { return errno_error(r, what); }

// T must have the width sd-bus writes for `type`, since the void pointer hides a mismatch: 'q'
// stores two bytes, 't' eight.
template <class T>
Result<T> read_number(const Message& message, char type) {
  T value{};
  if (auto read = read_basic(message, type, &value); !read) return tl::unexpected(read.error());
  return value;
}

// Reads an array of basic `element` type into `out`.
template <class Element, class Make>
Result<void> read_array(const Message& message, const char* element, std::vector<Element>& out, Make make) {
  int r = sd_bus_message_enter_container(message.get(), 'a', element);
  // Zero means there was nothing to enter. It is no errno, so it becomes -EBADMSG, because
  // errno_error expects a negative number.
  if (r <= 0) return tl::unexpected(failed(r < 0 ? r : -EBADMSG, "enter array"));
  for (;;) {
    const char* text = nullptr;
    // The target is a char pointer, so `element` has to name a text type such as "s" or "o". The
    // pointer refers to the message's memory, and `make` turns it into an owned element.
    r = sd_bus_message_read_basic(message.get(), element[0], &text);
    if (r < 0) return tl::unexpected(failed(r, "read array"));
    // Zero marks the end of the array; an empty array ends here on the first pass with `out`
    // untouched.
    if (r == 0) break;
    out.push_back(make(text));
  }
  r = sd_bus_message_exit_container(message.get());
  if (r < 0) return tl::unexpected(failed(r, "leave array"));
  return {};
}

// Reads the value inside a variant already entered, whose signature is `contents`. There are three
// outcomes: an error, a value, or an empty optional when the type has no place in Value.
Result<std::optional<Value>> read_contents(const Message& message, std::string_view contents) {
  // Passes an error on, or stores the result in Value. The exact type of the result picks the
  // alternative, so a std::int16_t stays one and is not widened.
  auto wrap = [](auto result) -> Result<std::optional<Value>> {
    if (!result) return tl::unexpected(result.error());
    return std::optional<Value>(Value(std::move(*result)));
  };
  if (contents.size() == 1) {
    switch (contents[0]) {
      case 'b': {
        // sd-bus stores a D-Bus boolean as an int, so reading straight into a bool would write
        // past it.
        int flag = 0;
        if (auto read = read_basic(message, 'b', &flag); !read) return tl::unexpected(read.error());
        return std::optional<Value>(Value(flag != 0));
      }
      case 'y': return wrap(read_number<std::uint8_t>(message, 'y'));
      case 'n': return wrap(read_number<std::int16_t>(message, 'n'));
      case 'q': return wrap(read_number<std::uint16_t>(message, 'q'));
      case 'i': return wrap(read_number<std::int32_t>(message, 'i'));
      case 'u': return wrap(read_number<std::uint32_t>(message, 'u'));
      case 'x': return wrap(read_number<std::int64_t>(message, 'x'));
      case 't': return wrap(read_number<std::uint64_t>(message, 't'));
      case 'd': return wrap(read_number<double>(message, 'd'));
      case 's':
      // A signature is kept as plain text, so appending it again would send an 's'.
      case 'g': return wrap(read_text(message));
      case 'o': {
        auto text = read_text(message);
        if (!text) return tl::unexpected(text.error());
        // Paths get their own type, which lets append_bare send them as 'o' again and keeps them
        // apart from strings.
        return std::optional<Value>(Value(ObjectPath{std::move(*text)}));
      }
      default: break;
    }
  } else if (contents == "as") {
    std::vector<std::string> texts;
    auto read = read_array(message, "s", texts, [](const char* text) { return std::string(text); });
    if (!read) return tl::unexpected(read.error());
    return std::optional<Value>(Value(std::move(texts)));
  } else if (contents == "ao") {
    std::vector<ObjectPath> paths;
    auto read = read_array(message, "o", paths, [](const char* text) { return ObjectPath{text}; });
    if (!read) return tl::unexpected(read.error());
    return std::optional<Value>(Value(std::move(paths)));
  } else if (contents == "ay") {
    const void* data = nullptr;
    std::size_t size = 0;
    // Bytes come as one block: sd-bus returns a pointer into the message and a size, and the
    // vector below copies that range.
    const int r = sd_bus_message_read_array(message.get(), 'y', &data, &size);
    if (r < 0) return tl::unexpected(failed(r, "read bytes"));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::optional<Value>(Value(std::vector<std::uint8_t>(bytes, bytes + size)));
  }
  // Reached for other signatures such as "(ii)" or "a{qv}", and for single letters the switch does
  // not list. The value must still be consumed, because sd-bus refuses to leave a container that
  // has unread content.
  const int r = sd_bus_message_skip(message.get(), nullptr);
  if (r < 0) return tl::unexpected(failed(r, "skip value"));
  return std::optional<Value>();
}

// Reads a dictionary a{s<entry>} or a{o<entry>}, calling `read_entry(key)` positioned
// at each entry's value.
template <class ReadEntry>
Result<void> read_dictionary(const Message& message, const char* entry_signature, ReadEntry read_entry) {
  int r = sd_bus_message_enter_container(message.get(), 'a', entry_signature);
  if (r <= 0) return tl::unexpected(failed(r < 0 ? r : -EBADMSG, "enter dictionary"));
  // Drops the outer braces to get the signature of one entry: "{sv}" has four characters, so the
  // two from index 1 on, "sv", remain.
  const std::string_view inner(entry_signature + 1, std::string_view(entry_signature).size() - 2);
  for (;;) {
    // The view ends before the closing brace and not at a terminator, so a std::string is made for
    // the C call.
    r = sd_bus_message_enter_container(message.get(), 'e', std::string(inner).c_str());
    if (r < 0) return tl::unexpected(failed(r, "enter dictionary entry"));
    if (r == 0) break;
    // read_text accepts both 's' and 'o', so one function serves property names and object paths
    // as keys.
    auto key = read_text(message);
    if (!key) return tl::unexpected(key.error());
    // The callback has to consume the whole value, or leaving the entry below fails.
    if (auto read = read_entry(std::move(*key)); !read) return read;
    r = sd_bus_message_exit_container(message.get());
    if (r < 0) return tl::unexpected(failed(r, "leave dictionary entry"));
  }
  r = sd_bus_message_exit_container(message.get());
  if (r < 0) return tl::unexpected(failed(r, "leave dictionary"));
  return {};
}

}  // namespace

// Peeks for the signature inside the variant, enters with it, reads the value and leaves. Anything
// but a variant is refused before the cursor moves. An empty optional means the value was skipped,
// and the cursor is then past the variant all the same.
Result<std::optional<Value>> read_variant(const Message& message) {
  const char* contents = nullptr;
  char type = 0;
  int r = sd_bus_message_peek_type(message.get(), &type, &contents);
  if (r < 0) return tl::unexpected(failed(r, "read variant"));
  if (r == 0 || type != 'v' || !contents) {
    return tl::unexpected(Error{"org.freedesktop.DBus.Error.InvalidArgs", "variant expected"});
  }
  // Copied because the peeked pointer belongs to the message, whose cursor is about to move.
  const std::string signature(contents);
  r = sd_bus_message_enter_container(message.get(), 'v', signature.c_str());
  if (r < 0) return tl::unexpected(failed(r, "enter variant"));
  auto value = read_contents(message, signature);
  if (!value) return value;
  r = sd_bus_message_exit_container(message.get());
  if (r < 0) return tl::unexpected(failed(r, "leave variant"));
  return value;
}

// Accepts "as" and "ao" alike and returns plain strings, so the caller cannot tell which of the
// two was sent.
Result<std::vector<std::string>> read_texts(const Message& message) {
  char type = 0;
  const char* contents = nullptr;
  const int r = sd_bus_message_peek_type(message.get(), &type, &contents);
  if (r < 0) return tl::unexpected(failed(r, "read texts"));
  if (r == 0 || type != 'a' || !contents || (std::string_view(contents) != "s" && std::string_view(contents) != "o")) {
    return tl::unexpected(Error{"org.freedesktop.DBus.Error.InvalidArgs", "text array expected"});
  }
  std::vector<std::string> texts;
  auto read = read_array(message, contents, texts, [](const char* text) { return std::string(text); });
  if (!read) return tl::unexpected(read.error());
  return texts;
}

// Properties of unsupported types are left out of the map. If a key repeats, its last supported
// value wins. One failed entry fails the whole read, and what was collected until then is dropped.
Result<PropertyMap> read_properties(const Message& message) {
  PropertyMap properties;
  auto read = read_dictionary(message, "{sv}", [&](std::string key) -> Result<void> {
    auto value = read_variant(message);
    if (!value) return tl::unexpected(value.error());
    if (*value) properties.insert_or_assign(std::move(key), std::move(**value));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return properties;
}

// An interface without properties still gets an entry, with an empty map, so its presence can be
// tested.
Result<InterfaceMap> read_interfaces(const Message& message) {
  InterfaceMap interfaces;
  auto read = read_dictionary(message, "{sa{sv}}", [&](std::string name) -> Result<void> {
    auto properties = read_properties(message);
    if (!properties) return tl::unexpected(properties.error());
    interfaces.insert_or_assign(std::move(name), std::move(*properties));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return interfaces;
}

Result<ObjectMap> read_objects(const Message& message) {
  ObjectMap objects;
  auto read = read_dictionary(message, "{oa{sa{sv}}}", [&](std::string path) -> Result<void> {
    auto interfaces = read_interfaces(message);
    if (!interfaces) return tl::unexpected(interfaces.error());
    objects.insert_or_assign(std::move(path), std::move(*interfaces));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return objects;
}

namespace {

// The first failure sticks in `r`: later steps are skipped and that code is returned. An empty
// list still opens and closes the container, giving an empty array.
int append_texts(sd_bus_message* message, char type, const std::vector<std::string>& texts) {
  const char element[2] = {type, 0};
  int r = sd_bus_message_open_container(message, 'a', element);
  for (const auto& text : texts) {
    if (r >= 0) r = sd_bus_message_append_basic(message, type, text.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(message);
  return r;
}

int append_bare(sd_bus_message* m, const Value& value) {
  return std::visit(
      [m](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          // sd-bus reads an int for 'b', so the address of the bool itself must not be passed.
          const int flag = v ? 1 : 0;
          return sd_bus_message_append_basic(m, 'b', &flag);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sd_bus_message_append_basic(m, 's', v.c_str());
        } else if constexpr (std::is_same_v<T, ObjectPath>) {
          return sd_bus_message_append_basic(m, 'o', v.value.c_str());
        } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
          return sd_bus_message_append_array(m, 'y', v.data(), v.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return append_texts(m, 's', v);
        } else if constexpr (std::is_same_v<T, std::vector<ObjectPath>>) {
          std::vector<std::string> texts;
          for (const auto& path : v) texts.push_back(path.value);
          return append_texts(m, 'o', texts);
        } else {
          // Left for the fixed-size numbers, whose signature is one letter: a std::uint16_t has
          // index 3, hence 'q', and sd-bus reads two bytes at &v. A new alternative with a longer
          // signature needs a branch of its own above.
          return sd_bus_message_append_basic(m, signature_of(Value(v))[0], &v);
        }
      },
      value);
}

}  // namespace

std::string signature_of(const Value& value) {
  // The order must be that of the alternatives in Value, as the index selects the text. The
  // assertion compares the counts and would not notice two entries swapped.
  static constexpr const char* kSignatures[] = {"b", "y", "n", "q", "i", "u", "x",
                                                "t", "d", "s", "o", "as", "ay", "ao"};
  static_assert(std::size(kSignatures) == std::variant_size_v<Value>);
  return kSignatures[value.index()];
}

// Appends the value bare, under its own type, where append_variant wraps it in a 'v' container.
Result<void> append_value(const Message& message, const Value& value) {
  if (const int r = append_bare(message.get(), value); r < 0) return tl::unexpected(failed(r, "append value"));
  return {};
}

Result<void> append_variant(const Message& message, const Value& value) {
  const std::string signature = signature_of(value);
  int r = sd_bus_message_open_container(message.get(), 'v', signature.c_str());
  if (r >= 0) r = append_bare(message.get(), value);
  if (r >= 0) r = sd_bus_message_close_container(message.get());
  if (r < 0) return tl::unexpected(failed(r, "append variant"));
  return {};
}

// Writes one a{sv} argument; an empty map gives an empty array. On failure the containers opened
// so far stay open, so the message is of no further use to the caller.
Result<void> append_properties(const Message& message, const PropertyMap& properties) {
  sd_bus_message* m = message.get();
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : properties) {
    if (r < 0) break;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
    if (r >= 0) {
      if (auto appended = append_variant(message, value); !appended) return appended;
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r < 0) return tl::unexpected(failed(r, "append properties"));
  return {};
}

}  // namespace orb::dbus
