#include <gtest/gtest.h>

#include "orb/proto/ipc_decode.h"
#include "orb/proto/paste_event.h"
#include "orb/proto/share_messages.h"
#include "test_values.h"

namespace orb::proto {
namespace {

const std::string kBadPath = "/home/u/caf\xe9.txt";  // Latin-1 byte, not UTF-8

TEST(ModuleMessages, PathsWithoutUtf8FormFailToConvert) {
  const auto event = share_event_to_value(share_event::TransferComplete{testing::kTransfer, kBadPath});
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error(), "path contains invalid UTF-8 characters");

  const auto paste = paste_event_to_value(
      paste_event::IncomingPaste{"Desk", "image", "image/png", {}, std::filesystem::path(kBadPath)});
  ASSERT_FALSE(paste.has_value());
  EXPECT_EQ(paste.error(), "path contains invalid UTF-8 characters");

  const auto request = share_request_to_value(share_request::SendFiles{{"/ok", kBadPath}, {}});
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), "path contains invalid UTF-8 characters");
}

TEST(ModuleMessages, ModuleEventStillReportsCompletionWithALossyPath) {
  const IpcEvent event =
      share_event_to_module_event(share_event::TransferComplete{testing::kTransfer, kBadPath});
  const auto& module = std::get<ipc_event::Module>(event);
  EXPECT_EQ(module.module, "share");
  EXPECT_EQ(*module.payload.find("path")->as_string(), "/home/u/caf\xef\xbf\xbd.txt");
  EXPECT_EQ(*module.payload.find("type")->as_string(), "transfer_complete");

  const IpcEvent paste = paste_event_to_module_event(paste_event::HistoryChanged{});
  EXPECT_EQ(std::get<ipc_event::Module>(paste).module, "paste");
}

TEST(ModuleMessages, ResponseValueKeepsEveryOptionalMember) {
  const JsonValue value = ipc_response_to_value(ipc_error_response("invalid share request: x"));
  EXPECT_EQ(json_value_to_string(value),
            R"({"diagnosis":null,"message":"invalid share request: x","record":null,"type":"error"})");
}

}  // namespace
}  // namespace orb::proto

namespace orb::proto {
namespace {

TEST(ModuleMessages, ShareRepliesAndEventsReadBackAsTheyWereWritten) {
  TransferProgress progress;
  progress.transfer_id = testing::kTransfer;
  progress.total_bytes = 10;
  const std::vector<ShareEvent> events = {
      share_event::TransferProgressed{testing::kTransfer, progress},
      share_event::TransferComplete{testing::kTransfer, "/saved/a.txt"},
      share_event::TransferRejected{testing::kTransfer},
      share_event::IncomingText{"Desk", "hi"},
  };
  for (auto state : {TransferState{TransferState::Kind::Verifying, {}}, TransferState::failed("disk \"full\"")}) {
    progress.state = state;
    auto value = share_event_to_value(share_event::TransferProgressed{testing::kTransfer, progress});
    ASSERT_TRUE(value);
    auto back = share_event_from_value(*value);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(std::get<share_event::TransferProgressed>(*back).progress.state, state);
  }
  for (const auto& event : events) {
    auto value = share_event_to_value(event);
    ASSERT_TRUE(value);
    auto back = share_event_from_value(*value);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, event);
  }
  const ShareResponse started = share_response::TransferStarted{testing::kTransfer};
  auto back = share_response_from_value(share_response_to_value(started));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, started);
}

TEST(ModuleMessages, AFailedStateNeedsItsMessage) {
  for (const char* text : {R"("Failed")", R"({"Failed":3})", R"("Sleeping")"}) {
    auto value = daemon_message_from_json(
        std::string(R"({"kind":"event","data":{"type":"module","module":"share","payload":{"type":"transfer_progress","transfer_id":"11111111-2222-4333-8444-555555555555","progress":{"transfer_id":"11111111-2222-4333-8444-555555555555","state":)") +
        text + R"(,"bytes_transferred":0,"bytes_confirmed":0,"total_bytes":0,"chunks_acked":0,"total_chunks":0,"speed_bps":0,"eta_secs":null,"peer_device_id":null,"current_file_index":0,"total_files":0}}}})");
    ASSERT_TRUE(value) << value.error().display();
    const auto& module = std::get<ipc_event::Module>(std::get<IpcEvent>(value->data));
    EXPECT_FALSE(share_event_from_value(module.payload)) << text;
  }
}

}  // namespace
}  // namespace orb::proto
