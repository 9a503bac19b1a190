// The share module's messages taken in and out of the service's module envelopes: the
// share module's own are found, any other module's, another kind of reply or event, or
// a payload that does not decode are not, and a request names the share module.
#include "share_envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orb/proto/ipc_decode.h"

namespace orb::cli {
namespace {

// The module replies, events and requests below all carry this one id, so a value that survives
// wrapping and unwrapping compares equal to the one it began as. The reply and event tests share a
// pattern: wrap a real message, borrow its payload, and vary one part of the envelope at a time.
const proto::Uuid kTransfer = *proto::uuid_parse("6f1b2c3d-0000-4000-8000-000000000001");

// Returns a copy, since callers pass a temporary that is gone after the statement. std::get throws
// if the reply is of another kind.
proto::JsonValue payload_of(const proto::IpcResponse& reply) {
  return std::get<proto::ipc_response::Module>(reply).payload;
}

proto::JsonValue payload_of(const proto::IpcEvent& event) {
  return std::get<proto::ipc_event::Module>(event).payload;
}

TEST(ShareEnvelope, OnlyTheShareModulesDecodableReplyIsTaken) {
  const proto::ShareResponse started = proto::share_response::TransferStarted{kTransfer};
  const auto payload = payload_of(proto::share_response_to_module_response(started));
  struct Case {
    std::string name;
    proto::IpcResponse reply;
    // nullopt means the reply must not be taken.
    std::optional<proto::ShareResponse> want;
  };
  // Each refused case differs in one respect. The other module carries the payload that decodes
  // under "share", so only its name can be the reason; the undecodable one keeps the right name.
  const std::vector<Case> cases = {
      {"share", proto::share_response_to_module_response(started), started},
      {"another module", proto::ipc_response::Module{"clipboard", payload}, std::nullopt},
      {"undecodable payload", proto::ipc_response::Module{"share", proto::JsonValue()},
       std::nullopt},
      {"not a module reply", proto::ipc_response::Ok{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_response_from_module_response(c.reply), c.want) << c.name;
}

TEST(ShareEnvelope, OnlyTheShareModulesDecodableEventIsTaken) {
  const proto::ShareEvent rejected = proto::share_event::TransferRejected{kTransfer};
  const auto payload = payload_of(proto::share_event_to_module_event(rejected));
  struct Case {
    std::string name;
    proto::IpcEvent event;
    std::optional<proto::ShareEvent> want;
  };
  // The same split for events: a foreign name with a good payload, the right name with a null
  // payload, and an event with no envelope.
  const std::vector<Case> cases = {
      {"share", proto::share_event_to_module_event(rejected), rejected},
      {"another module", proto::ipc_event::Module{"clipboard", payload}, std::nullopt},
      {"undecodable payload", proto::ipc_event::Module{"share", proto::JsonValue()}, std::nullopt},
      {"not a module event", proto::ipc_event::PinSasReady{kTransfer, {"word"}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_event_from_module_event(c.event), c.want) << c.name;
}

TEST(ShareEnvelope, ARequestGoesToTheShareModuleAndAPathWithoutUtf8LeavesItsPayloadNull) {
  const proto::ShareRequest reject = proto::share_request::Reject{kTransfer};
  const auto sent = share_request_to_module_request(reject);
  // A reference into the variant, which is why the request is kept in a named variable.
  const auto& module = std::get<proto::ipc_request::Module>(sent);
  EXPECT_EQ(module.module, "share");
  EXPECT_EQ(proto::share_request_from_value(module.payload), reject);

  // The byte 0xFF never occurs in UTF-8, yet a Linux file name may hold it. Such a path has no
  // JSON string form, so the request still names the module but its payload stays null instead of
  // carrying an altered path.
  const auto unnamed = share_request_to_module_request(
      proto::share_request::Send{std::filesystem::path("/tmp/\xff.txt"), kTransfer});
  const auto& refused = std::get<proto::ipc_request::Module>(unnamed);
  EXPECT_EQ(refused.module, "share");
  EXPECT_EQ(refused.payload, proto::JsonValue());
}

}  // namespace
}  // namespace orb::cli
