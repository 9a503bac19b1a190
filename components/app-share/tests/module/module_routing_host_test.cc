// The share module's side of a received clipboard item: what an installed receiver gets,
// where an image is stored and which clipboard events the clients see; and the host's
// answers to routing's questions, read from the runtime under its locks.
#include "orb/share/module/module_routing_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orb/identity/paired_devices.h"
#include "orb/log/capture_sink.h"
#include "orb/proto/blake3.h"
#include "share_runtime_fixture.h"

namespace orb::share {
namespace {

namespace fs = std::filesystem;

// Keeps the pastes it is handed in arrival order. The tests hold a shared_ptr to it next to the
// one they install, so they can read `received` after each call.
class RecordingPasteReceiver final : public PasteReceiver {
 public:
  void receive(ReceivedPaste paste) override { received.push_back(std::move(paste)); }
  std::vector<ReceivedPaste> received;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SharePasteTest : public testing::ShareRuntimeFixture {
 protected:
  void SetUp() override {
    // The subscription below is taken before a test body runs, so the events that the body causes
    // are waiting in events_ when paste_events() drains it.
    ShareRuntimeFixture::SetUp();
    events_.emplace(runtime->events.subscribe());
  }

  // Builds a host over the started module's own tables. A receiver installed through
  // module->tables() is therefore the one this host finds, whichever of the two comes first in a
  // test.
  ShareModuleRoutingHost host() {
    return ShareModuleRoutingHost(module->tables(), runtime, module->account_handle(),
                                  data_dir.path(), "tcp");
  }

  // The sender name and id are fixed literals, so a second call yields the same values and can
  // serve as the expectation for what the receiver got.
  static TransferOffer offer_from_laptop() {
    TransferOffer offer;
    offer.file_name = std::string(kPasteContainerName);
    offer.sender_name = "Laptop";
    offer.sender_device_id = *proto::uuid_parse("7a000000-0000-4000-8000-00000000000b");
    return offer;
  }

  // The "paste" module events published since the last call, as their JSON payloads.
  std::vector<proto::JsonValue> paste_events() {
    std::vector<proto::JsonValue> seen;
    for (;;) {
      // try_recv() without a value ends the drain. Events of other modules are taken off the queue
      // and dropped here, so a later call cannot see them either.
      auto next = events_->try_recv();
      if (!next) break;
      const auto* event = std::get_if<proto::ipc_event::Module>(&*next);
      if (event != nullptr && event->module == "paste") seen.push_back(event->payload);
    }
    return seen;
  }

  // Gives an absent key, a JSON null and a non-string value each a marker text of its own.
  // Expectations can then ask for "<null>" and still fail when the key is left out altogether.
  static std::string member(const proto::JsonValue& object, std::string_view name) {
    const auto* value = object.find(name);
    if (value == nullptr) return "<missing>";
    if (value->is_null()) return "<null>";
    return value->is_string() ? std::string(*value->as_string()) : "<not text>";
  }

  // Optional because there is nothing to subscribe to until SetUp has a runtime; it is filled
  // there once per test.
  std::optional<rt::BroadcastReceiver<proto::IpcEvent>> events_;
};

TEST_F(SharePasteTest, WithoutAReceiverTheItemIsDroppedWithAWarningAndNothingElse) {
  // The capture has to be open before the paste is routed, since the warning is looked up in it
  // afterwards.
  log::ScopedCapture capture;
  auto routing = host();
  EXPECT_FALSE(routing.paste_receiver_installed());
  // The item is an "image", the type that would otherwise write a file, so the check for a missing
  // "pastes" folder below has something to prove.
  const proto::Uuid id = proto::uuid_new_v4();
  routing.share_incoming_paste(id, offer_from_laptop(), PasteManifest{1, "image", "image/png"},
                               bytes_of("PNG..."));
  EXPECT_EQ(
      capture
          .find("paste received but no PasteReceiver is installed; discarding without recording "
                "history")
          .size(),
      1u);
  EXPECT_TRUE(paste_events().empty());
  EXPECT_FALSE(fs::exists(data_dir.path() / "pastes"));
}

// Only the exact content type "image" stores a file; every other type, "image/png"
// among them, reaches the receiver as text.
TEST_F(SharePasteTest, EachContentTypeReachesTheReceiverAsImageFileOrText) {
  auto receiver = std::make_shared<RecordingPasteReceiver>();
  ASSERT_TRUE(module->tables().paste_receiver->install(receiver));
  // The slot takes one receiver. A second install returns false and leaves the first in place,
  // which the loop below confirms because `receiver` goes on getting the items.
  EXPECT_FALSE(module->tables().paste_receiver->install(std::make_shared<RecordingPasteReceiver>()))
      << "a second receiver replaced the first";
  auto routing = host();
  EXPECT_TRUE(routing.paste_receiver_installed());

  // One manifest and body, with what should come out: either a stored file and no text, or text
  // and no file. `text` is what the receiver sees, which can differ from `body`.
  struct Case {
    const char* content_type;
    std::optional<std::string> mime;
    std::string body;
    bool stored_as_image;
    std::optional<std::string> text;
  };
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a blank follows it, so the text is
  // malformed. The case expects that one byte to arrive as U+FFFD, the bytes EF BF BD, with the
  // rest unchanged.
  const std::string invalid_utf8 = std::string("caf") + char(0xe9) + " ok";
  // The first body contains a NUL, so its length of 10 is passed explicitly; without it the string
  // would stop after 8 bytes. The last case is an image with no bytes at all, which still gets a
  // file.
  const std::vector<Case> cases = {
      {"image", "image/png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10), true, std::nullopt},
      {"image/png", "image/png", "not stored", false, "not stored"},
      {"text", std::nullopt, "copied words", false, "copied words"},
      {"text", "text/plain", invalid_utf8, false, "caf\xEF\xBF\xBD ok"},
      {"image", std::nullopt, "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.body);
    // The receiver is shared by the cases, so it is emptied before each one; the size check below
    // then counts this case's deliveries alone.
    receiver->received.clear();
    // A fresh id gives each case its own image path. With a reused id, a file stored by an earlier
    // case would break the check that text leaves none.
    const proto::Uuid id = proto::uuid_new_v4();
    const auto body = bytes_of(c.body);
    routing.share_incoming_paste(id, offer_from_laptop(), PasteManifest{1, c.content_type, c.mime},
                                 body);

    ASSERT_EQ(receiver->received.size(), 1u);
    const ReceivedPaste& got = receiver->received.front();
    EXPECT_EQ(got.transfer_id, id);
    EXPECT_EQ(got.sender_device_id, offer_from_laptop().sender_device_id);
    EXPECT_EQ(got.sender_name, "Laptop");
    EXPECT_EQ(got.content_type, c.content_type);
    EXPECT_EQ(got.mime, c.mime);
    // The item's id is the BLAKE3 hash of the raw body in hex, not of the repaired text: in the
    // malformed case the hash covers the 0xE9 byte, not its replacement.
    EXPECT_EQ(got.id, proto::blake3_hex(proto::blake3_hash(body)));
    EXPECT_GT(got.received_at, 1700000000u);
    EXPECT_EQ(got.text, c.text);
    // The file is named after the transfer id, not after the content hash that the receiver gets
    // as `id`.
    const fs::path image = data_dir.path() / "pastes" / (proto::uuid_to_string(id) + ".bin");
    if (c.stored_as_image) {
      // An assertion rather than an expectation, because the checks that follow open and stat this
      // very path.
      ASSERT_EQ(got.image_path, image.string());
      EXPECT_EQ(file_text(image), c.body);
      struct stat info {};
      ASSERT_EQ(::stat(image.c_str(), &info), 0);
      // Masking with 0777 strips the file type bits from st_mode. What remains must be read and
      // write for the owner and nothing for group or others.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(got.image_path, std::nullopt);
      EXPECT_FALSE(fs::exists(image));
    }

    // Two events per item, in this order: the item itself, then the notice that the history
    // changed. Both have to be there before they are indexed.
    const auto events = paste_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(member(events[0], "type"), "incoming_paste");
    EXPECT_EQ(member(events[0], "sender_name"), "Laptop");
    EXPECT_EQ(member(events[0], "content_type"), c.content_type);
    // An absent optional must be published as an explicit null, not left out: member() would
    // return "<missing>" for a dropped key and the comparison would fail.
    EXPECT_EQ(member(events[0], "mime"), c.mime.value_or("<null>"));
    EXPECT_EQ(member(events[0], "text"), c.text.value_or("<null>"));
    EXPECT_EQ(member(events[0], "image_path"), c.stored_as_image ? image.string() : "<null>");
    EXPECT_EQ(member(events[1], "type"), "history_changed");
  }
}

// The first image is 5000 bytes and the second 5. Writing over the old file without truncating it
// would leave 4995 of the old bytes behind "short", so the comparison of the whole content catches
// it.
TEST_F(SharePasteTest, ASecondImageOfTheSameIdReplacesTheFirstWhole) {
  auto receiver = std::make_shared<RecordingPasteReceiver>();
  ASSERT_TRUE(module->tables().paste_receiver->install(receiver));
  auto routing = host();
  const proto::Uuid id = proto::uuid_new_v4();
  routing.share_incoming_paste(id, offer_from_laptop(), PasteManifest{1, "image", std::nullopt},
                               bytes_of(std::string(5000, 'a')));
  routing.share_incoming_paste(id, offer_from_laptop(), PasteManifest{1, "image", std::nullopt},
                               bytes_of("short"));
  ASSERT_EQ(receiver->received.size(), 2u);
  EXPECT_EQ(receiver->received[0].image_path, receiver->received[1].image_path);
  EXPECT_EQ(file_text(data_dir.path() / "pastes" / (proto::uuid_to_string(id) + ".bin")), "short");
  // Counts whatever lies in the folder, under any name, so a temporary file left by either write
  // would raise the count to 2.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data_dir.path() / "pastes"))
    ++files;
  EXPECT_EQ(files, 1u) << "a partial was left beside the image";
}

// An image that cannot be written still reaches the receiver, without a path or text, and
// both events are published.
TEST_F(SharePasteTest, AnImageWhoseFolderCannotBeWrittenIsStillDelivered) {
  auto receiver = std::make_shared<RecordingPasteReceiver>();
  ASSERT_TRUE(module->tables().paste_receiver->install(receiver));
  // A file where the folder should be.
  std::ofstream(data_dir.path() / "pastes") << "in the way";
  log::ScopedCapture capture;
  auto routing = host();
  routing.share_incoming_paste(proto::uuid_new_v4(), offer_from_laptop(),
                               PasteManifest{1, "image", "image/png"}, bytes_of("PNG"));
  ASSERT_EQ(receiver->received.size(), 1u);
  EXPECT_EQ(receiver->received[0].image_path, std::nullopt);
  // A failed store does not turn the item into text: the bytes "PNG" would decode cleanly, yet the
  // receiver is given neither form.
  EXPECT_EQ(receiver->received[0].text, std::nullopt);
  EXPECT_EQ(capture.find("failed to store received paste image").size(), 1u);
  const auto events = paste_events();
  // The failure changes a field, not the sequence: clients get the same two events as for a stored
  // image, with a null path in the first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(member(events[0], "image_path"), "<null>");
  EXPECT_EQ(member(events[1], "type"), "history_changed");
}

class RoutingQuestionsTest : public testing::ShareRuntimeFixture {
 protected:
  ShareModuleRoutingHost host() {
    return ShareModuleRoutingHost(module->tables(), runtime, module->account_handle(),
                                  data_dir.path(), "tcp");
  }
  // Writes straight to the identity store, past the host under test. The assertion inside this
  // helper ends the helper alone; the calling test is marked failed but runs on.
  void set_setting(std::string_view key, std::string_view value) {
    ASSERT_TRUE(runtime->with_identity_store([&](identity::IdentityStore& store) {
      return identity::identity_store_set_setting(store, key, value);
    }));
  }
};

TEST_F(RoutingQuestionsTest, EachAnswerIsTheRuntimesCurrentValue) {
  const proto::Uuid me = *proto::uuid_parse("6f000000-0000-4000-8000-000000000001");
  const proto::Uuid friend_id = *proto::uuid_parse("6f000000-0000-4000-8000-000000000002");
  // The host is made before any value is set and used again after the changes, so an answer
  // remembered from construction or from the first round would fail the second.
  auto routing = host();
  EXPECT_EQ(run(routing.signed_in_user()), std::nullopt);
  EXPECT_EQ(run(routing.own_devices_setting()), std::nullopt);
  EXPECT_EQ(run(routing.contact_auto_trust(friend_id)), std::nullopt);
  EXPECT_EQ(routing.auto_accept_save_dir_setting(), std::nullopt);

  {
    // Each guard lives in a block of its own so that its lock is released before the questions are
    // asked. A session guard still held would keep own_devices_setting() waiting.
    auto session = run(runtime->session.lock());
    *session = identity::AuthTokens{"a", "r", "me@example.org", me};
  }
  {
    auto contacts = run(runtime->contacts_cache.write());
    (*contacts)[friend_id] = true;
  }
  {
    auto folder = run(runtime->save_dir.write());
    *folder = data_dir.path() / "Inbox";
  }
  set_setting("auto_accept_own_devices", "false");
  // Two blanks come back as two blanks: the host hands out the stored text as it is and leaves
  // trimming or interpreting it to the caller, just as "false" stays a string.
  set_setting("auto_accept_save_dir", "  ");
  EXPECT_EQ(run(routing.signed_in_user()), me);
  EXPECT_EQ(run(routing.own_devices_setting()), "false");
  EXPECT_EQ(run(routing.contact_auto_trust(friend_id)), true);
  // An id that is not in the contacts cache answers with no value, which stays distinct from a
  // contact stored as false.
  EXPECT_EQ(run(routing.contact_auto_trust(me)), std::nullopt);
  EXPECT_EQ(routing.auto_accept_save_dir_setting(), "  ");
  EXPECT_EQ(run(routing.current_save_dir()), data_dir.path() / "Inbox");
}

// auto_accept_own_devices is read inside the session lock: while another task holds it,
// the answer waits.
TEST_F(RoutingQuestionsTest, TheOwnDevicesSettingWaitsForTheSessionLock) {
  auto routing = host();
  set_setting("auto_accept_own_devices", "true");
  // Held in an optional so that the test can release the lock midway with reset() instead of at
  // the end of a scope.
  auto held = std::make_optional(run(runtime->session.lock()));
  // The outer optional tells whether the coroutine has finished, the inner one whether the setting
  // has a value. An unset setting could thus not be mistaken for an answer still waiting.
  std::optional<std::optional<std::string>> answer;
  // Spawned detached because the test has to go on while the answer is outstanding. The lambda is
  // passed uncalled, so co_spawn keeps its captures alive for as long as the coroutine runs.
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> { answer = co_await routing.own_devices_setting(); },
      boost::asio::detached);
  settle();
  EXPECT_FALSE(answer) << "read while the session lock was held elsewhere";
  // Dropping the guard lets the waiting coroutine take the lock; it gets to run in the settle()
  // that follows.
  held.reset();
  settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "true");
}

TEST_F(RoutingQuestionsTest, PairedDevicesByKeyThenByTheClaimedIdOnly) {
  const PeerKey key = [] {
    PeerKey k{};
    k.fill(0x33);
    return k;
  }();
  PeerKey other{};
  other.fill(0x44);
  const proto::Uuid claimed = *proto::uuid_parse("7a000000-0000-4000-8000-00000000000b");
  auto routing = host();

  // Both answers are nested: the outer level says that the lookup took place, the inner one
  // whether it found a device. With an empty store both lookups ran and found nothing.
  auto none = routing.paired_devices(key, claimed);
  ASSERT_TRUE(none.by_key);
  EXPECT_EQ(*none.by_key, std::nullopt);
  ASSERT_TRUE(none.by_claimed_id);
  EXPECT_EQ(*none.by_claimed_id, std::nullopt);

  // Pairs the claimed id with a different key, 0x44 against the 0x33 being asked about, as when a
  // peer names a paired device whose key it does not hold.
  ASSERT_TRUE(runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_upsert_paired_device(store, proto::uuid_to_string(claimed),
                                                         other);
  }));
  auto spoofed = routing.paired_devices(key, claimed);
  ASSERT_TRUE(spoofed.by_key);
  EXPECT_EQ(*spoofed.by_key, std::nullopt);
  // The match on the claimed id is reported apart from the key lookup, so a caller can tell a
  // known id under a foreign key from a device paired by key.
  ASSERT_TRUE(spoofed.by_claimed_id && *spoofed.by_claimed_id);
  EXPECT_EQ((*spoofed.by_claimed_id)->device_id, proto::uuid_to_string(claimed));

  ASSERT_TRUE(runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_upsert_paired_device(store, "desk", key);
  }));
  auto by_key = routing.paired_devices(key, claimed);
  ASSERT_TRUE(by_key.by_key && *by_key.by_key);
  EXPECT_EQ((*by_key.by_key)->device_id, "desk");
  // Once the key matches, the outer level itself is empty: the second lookup was skipped, not run
  // without a result. The row for the claimed id is still stored, so running it would have found
  // one.
  EXPECT_EQ(by_key.by_claimed_id, std::nullopt) << "the claimed id was looked up as well";
}

}  // namespace
}  // namespace orb::share
