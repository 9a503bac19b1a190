/*
 * Turns a device's identity into the JSON bytes carried over Bluetooth LE and back again. Decoding
 * takes two steps: read_raw walks the object once and settles its shape (member kinds, repeats,
 * missing members), then identity_payload_decode checks what the values mean and fills the
 * payload. Writing is one pass that leaves out whatever is absent or off, which decoding reads
 * back as absent or off. No state is kept between calls.
 */
#include "orb/mesh/discovery/ble/identity_payload.h"

#include <string>

#include "orb/proto/base64.h"
#include "orb/proto/buffered_value.h"
#include "orb/proto/json_reader.h"
#include "orb/proto/json_writer.h"

namespace orb::mesh::ble {
namespace {

// The members as read, before their values are checked.
struct RawIdentity {
  // Optional, so that an absent member differs from an empty string and a set slot reveals a
  // repeated key.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> pk;  // null reads as absent
  // Buffered instead of read as a string, so an odd kind of value here does not fail the whole
  // record.
  std::optional<proto::BufferedValue> quic;
};

proto::Decoded<RawIdentity> read_raw(std::string_view text) {
  proto::JsonReader reader(text);
  RawIdentity raw;
  if (auto opened = reader.begin_object(); !opened) return tl::make_unexpected(opened.error());
  // A null pk leaves raw.pk unset, so the slot alone cannot reveal a repeat. With this flag, a
  // null pk followed by a second pk is still refused as a duplicate.
  bool pk_seen = false;
  while (true) {
    auto key = reader.next_key();
    if (!key) return tl::make_unexpected(key.error());
    if (!key->has_value()) break;
    const std::string& name = **key;
    if (name == "id" || name == "name") {
      auto& slot = name == "id" ? raw.id : raw.name;
      if (slot) return tl::make_unexpected(reader.error_here(proto::duplicate_field(name)));
      auto value = reader.read_string("a string");
      if (!value) return tl::make_unexpected(value.error());
      slot = std::move(*value);
    } else if (name == "pk") {
      if (pk_seen) return tl::make_unexpected(reader.error_here(proto::duplicate_field(name)));
      pk_seen = true;
      auto start = reader.peek_value_start();
      if (!start) return tl::make_unexpected(start.error());
      // Of all JSON values only null begins with n, so one character decides. The value must still
      // be consumed before the next key can be read.
      if (*start == 'n') {
        if (auto skipped = reader.skip_value(); !skipped) return tl::make_unexpected(skipped.error());
        continue;
      }
      auto value = reader.read_string("a string");
      if (!value) return tl::make_unexpected(value.error());
      raw.pk = std::move(*value);
    } else if (name == "quic") {
      if (raw.quic) return tl::make_unexpected(reader.error_here(proto::duplicate_field(name)));
      auto value = reader.read_buffered();
      if (!value) return tl::make_unexpected(value.error());
      raw.quic = std::move(*value);
    } else {
      // Unknown members are passed over, so a record carrying extra ones still decodes.
      if (auto skipped = reader.skip_value(); !skipped) return tl::make_unexpected(skipped.error());
    }
  }
  if (!raw.id) return tl::make_unexpected(reader.error_here(proto::missing_field("id")));
  if (!raw.name) return tl::make_unexpected(reader.error_here(proto::missing_field("name")));
  if (auto finished = reader.finish(); !finished) return tl::make_unexpected(finished.error());
  return raw;
}

}  // namespace

std::vector<std::uint8_t> identity_payload_write(const proto::Uuid& id, std::string_view name,
                                                 const std::optional<std::string>& pk, bool quic) {
  std::string text;
  proto::JsonWriter writer(text);
  writer.begin_object();
  writer.key("id");
  writer.uuid(id);
  writer.key("name");
  writer.string(name);
  if (pk) {
    writer.key("pk");
    writer.string(*pk);
  }
  // The flag is written as the string "1", the one form identity_payload_decode takes as true.
  // When off, the member is left out altogether.
  if (quic) {
    writer.key("quic");
    writer.string("1");
  }
  writer.end_object();
  return {text.begin(), text.end()};
}

tl::expected<IdentityPayload, DiscoveryError> identity_payload_decode(
    const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto raw = read_raw(text);
  if (!raw) {
    return tl::unexpected(DiscoveryError::parse("invalid BLE identity JSON: " + raw.error().display()));
  }
  IdentityPayload payload;
  // An empty pk counts as no key and does not fail the record, whereas text that is not base64
  // does.
  if (raw->pk && !raw->pk->empty()) {
    auto key = proto::base64_standard_decode(*raw->pk);
    if (!key) return tl::unexpected(DiscoveryError::parse("invalid base64 in BLE pk: " + key.error()));
    // A key of another length would never verify; the record still names the device.
    if (key->size() == kIdentityKeyLength) payload.public_key = std::move(*key);
  }
  if (raw->quic) {
    const std::string* flag = raw->quic->as_string();
    // Anything but the string "1", such as "0" or "true", reads as false without an error.
    payload.quic = flag != nullptr && *flag == "1";
  }
  // read_raw has already refused a record without id or name, so both can be dereferenced here
  // unchecked.
  auto id = proto::uuid_parse(*raw->id);
  if (!id) return tl::unexpected(DiscoveryError::parse("invalid BLE identity id: " + id.error()));
  payload.id = *id;
  payload.display_name = std::move(*raw->name);
  return payload;
}

}  // namespace orb::mesh::ble
