// The three send requests of a started module over a real runtime, share.db and
// identity.db: what they answer before a transfer exists, the tables and the
// "outgoing" history row of a started one, the refusal of a device that has no key to
// pin (no connection is ever tried: a listener on the device's address sees none), a
// real receiving device on loopback that gets the file, or is refused before any offer
// when its key is not the one paired, and the staging folders of texts.
#include "orb/share/module/send_requests.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "orb/identity/paired_devices.h"
#include "orb/proto/share_messages.h"
#include "orb/rt/queue.h"
#include "orb/share/store/failure_store.h"
#include "orb/share/store/resume_state_store.h"
#include "orb/share/stream/socket_peer_stream.h"
#include "orb/share/stream/stream_receiver.h"
#include "orb/share/module/transfer_retirement.h"
#include "share_runtime_fixture.h"
#include "sql_rows.h"

namespace orb::share {
namespace {

using Kind = proto::TransferState::Kind;

// Expected in two situations: a listed key of the wrong length, where no connection is made, and a
// responder whose key is not the paired one.
constexpr const char* kMismatchText =
    "recipient identity mismatch: responder is not the chosen device";

// A listening TCP socket on loopback that nobody accepts from: it tells whether any
// connection reached it.
class ConnectProbe {
 public:
  ConnectProbe() {
    // Non-blocking, so that reached() can ask for a connection and get its answer at once.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which lets the kernel choose a free one; getsockname then reads
    // back which.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes incoming connects by itself and queues them, so a sender
    // sees an open connection although nobody accepts it.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ConnectProbe() { ::close(fd_); }
  mesh::SocketAddress address() const {
    return {boost::asio::ip::make_address("127.0.0.1"), port_, 0};
  }
  // Takes one queued connection and closes it, so each connection is reported once. With none
  // queued, the accept fails at once and the answer is false.
  bool reached() const {
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class SendRequestsTest : public testing::ShareRuntimeFixture {
 protected:
  // The device's address is the probe's, so any attempt to reach it leaves a connection there. `n`
  // becomes the last byte of the id and keeps devices apart; `key_size` lets a test list a key of
  // an unusable length.
  proto::Uuid list_device(std::uint8_t n, std::size_t key_size, std::string name = "Laptop") {
    mesh::DiscoveredDevice device;
    device.id.bytes[0] = 0xde;
    device.id.bytes[6] = 0x40;
    device.id.bytes[15] = n;
    device.display_name = std::move(name);
    device.public_key.assign(key_size, 0x42);
    device.addresses = {probe.address()};
    // The runtime and the device are passed as parameters so that the coroutine's frame holds its
    // own copies.
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                mesh::DiscoveredDevice device) -> boost::asio::awaitable<void> {
      auto table = co_await runtime->local_devices.write();
      (*table)[device.id] = device;
    }(runtime, device));
    return device.id;
  }

  // The stream closes when this returns, so the file has its full size on disk before a request
  // names it.
  std::filesystem::path write_file(const std::string& relative, std::size_t size) {
    const auto path = files.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
    return path;
  }

  // The payload is pasted together without JSON escaping, here and in the two builders below:
  // paths and texts must hold no quote or backslash.
  static std::string send_payload(const std::filesystem::path& file, const proto::Uuid& device) {
    return R"({"cmd":"send","file":")" + file.string() + R"(","device_id":")" +
           proto::uuid_to_string(device) + "\"}";
  }
  static std::string send_files_payload(const std::vector<std::filesystem::path>& paths,
                                        const proto::Uuid& device) {
    std::string list;
    // The first path gets no comma in front of it: paths a and b give "a","b", and an empty list
    // gives an empty array, which one of the refused cases needs.
    for (const auto& path : paths)
      list += (list.empty() ? "\"" : ",\"") + path.string() + "\"";
    return R"({"cmd":"send_files","files":[)" + list + R"(],"device_id":")" +
           proto::uuid_to_string(device) + "\"}";
  }
  static std::string send_text_payload(const std::string& text, const proto::Uuid& device) {
    return R"({"cmd":"send_text","text":")" + text + R"(","device_id":")" +
           proto::uuid_to_string(device) + "\"}";
  }

  // The started transfer's id, or a failure.
  std::optional<proto::Uuid> started_id(const proto::IpcResponse& reply) {
    // A reply of another kind is a failure that shows the reply's error text, and the caller gets
    // no id. Callers assert on the id before using it.
    const auto* module_reply = std::get_if<proto::ipc_response::Module>(&reply);
    EXPECT_NE(module_reply, nullptr) << error_of(reply);
    if (!module_reply) return std::nullopt;
    EXPECT_EQ(module_reply->module, "share");
    EXPECT_EQ(*module_reply->payload.find("type")->as_string(), "transfer_started");
    auto id = proto::uuid_parse(*module_reply->payload.find("transfer_id")->as_string());
    EXPECT_TRUE(id);
    return id ? std::optional(*id) : std::nullopt;
  }

  // Tests use the columns by position: 5 is the status, 6 the text and 7 the error code. Unless
  // exactly one row has the id the result is empty, so a size check of 8 also proves that the row
  // exists. A database null reads as "NULL".
  std::vector<std::string> history_row(const proto::Uuid& id) {
    testing::SqlFile file(data_dir / "share.db");
    const auto rows = file.rows(
        "SELECT direction, peer_device_id, peer_name, file_name, file_size, status, "
        "text_content, error_code FROM transfer_history WHERE id = '" +
        proto::uuid_to_string(id) + "'");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
  }

  std::vector<std::string> staged_texts() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload, a staging folder that does not exist gives an empty listing
    // instead of an exception.
    for (const auto& entry :
         std::filesystem::directory_iterator(share_staging_folder(data_dir.path()), error))
      names.push_back(entry.path().filename().string());
    return names;
  }

  const ShareTables& tables() { return module->tables(); }

  // Runs the context (the removal of a staged folder completes on the blocking pool)
  // until no staged text is left, or gives up after a bound.
  bool staged_texts_removed() {
    for (int round = 0; round < 20000; ++round) {
      if (staged_texts().empty()) return true;
      // A context that ran out of work is stopped and would run nothing more until restarted.
      context.restart();
      // poll runs what is ready. If that was nothing, the removal may still be on the pool, so
      // this waits up to a millisecond for its completion. 20000 idle rounds make a bound of about
      // 20 seconds.
      if (context.poll() == 0) context.run_one_for(std::chrono::milliseconds(1));
    }
    return staged_texts().empty();
  }

  ConnectProbe probe;
  orb::test::TempDir files{"send-start"};
};

// The known device has a usable key, so what is refused there is refused for the selection. The
// unknown id differs from it in the last byte alone.
TEST_F(SendRequestsTest, RequestsRefusedBeforeATransferExistsLeaveNoTrace) {
  const proto::Uuid known = list_device(1, 32);
  proto::Uuid unknown = known;
  unknown.bytes[15] = 99;
  const std::string missing = proto::uuid_to_string(unknown);
  const auto file = write_file("a.txt", 3);
  const auto empty_folder = files.path() / "empty";
  // The folder is not empty, but all it holds is another folder, so walking it finds no regular
  // file.
  std::filesystem::create_directories(empty_folder / "inner");
  const auto nothing = files.path() / "nothing-here";

  // An empty list and a selection without files get different messages. /dev/null exists but is
  // neither a file nor a folder, so it is refused by name.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {send_payload(file, unknown), "device " + missing + " not found"},
      {send_text_payload("hi", unknown), "device " + missing + " not found"},
      {send_files_payload({}, known), "no files to send"},
      {send_files_payload({empty_folder}, known),
       "protocol error: no files to send (the selection contained no regular files)"},
      {send_files_payload({"/dev/null"}, known),
       "invalid path: /dev/null is neither a file nor a directory"},
      {send_files_payload({file}, unknown), "device " + missing + " not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(request(c.payload)), c.error) << c.payload;

  // The selection is judged before the device.
  const auto message = error_of(request(send_files_payload({nothing}, unknown)));
  // Only the beginning is compared, because the rest is the system's own wording for the missing
  // path. The device is unknown as well, so the path error shows which check came first.
  EXPECT_EQ(message.rfind("invalid path: " + nothing.string() + ": ", 0), 0u) << message;

  EXPECT_EQ(tables().running->size(), 0u);
  testing::SqlFile share_db(data_dir / "share.db");
  EXPECT_TRUE(share_db.rows("SELECT id FROM transfer_history").empty());
  // The text staged for the unknown device is gone again.
  EXPECT_TRUE(staged_texts().empty());
}

// Three key lengths with two request kinds make six sends. Each is answered with a started
// transfer; the refusal comes afterwards, from the send itself, and is found in its progress and
// its history row.
TEST_F(SendRequestsTest, AKeyOfAnyLengthButThirtyTwoBytesEndsTheSendWithoutAConnection) {
  const auto file = write_file("photo.jpg", 1000);
  std::uint8_t n = 10;
  for (const std::size_t key_size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    // Each key length is listed as a device of its own: 10, 11 and 12.
    const proto::Uuid device = list_device(n++, key_size);
    for (const std::string& payload :
         {send_payload(file, device), send_files_payload({file}, device)}) {
      const auto id = started_id(request(payload));
      ASSERT_TRUE(id) << payload;
      // Lets the send run to its end. Its entry is still in the running table afterwards, which is
      // why the final state can be read there.
      settle();
      auto running = tables().running->get(*id);
      ASSERT_TRUE(running) << payload;
      EXPECT_EQ(running->progress.value().state,
                (proto::TransferState{Kind::Failed, kMismatchText}))
          << key_size;
      const auto row = history_row(*id);
      ASSERT_EQ(row.size(), 8u);
      EXPECT_EQ(row[5], "failed") << key_size;
      EXPECT_EQ(row[7], "transfer.recipient_mismatch") << key_size;
      EXPECT_FALSE(probe.reached()) << key_size;
    }
  }
}

// The device has no key, so none of these sends can connect; what is checked is the record made
// when a send starts.
TEST_F(SendRequestsTest, AStartedSendIsInEveryTableWithItsOutgoingRow) {
  const proto::Uuid device = list_device(20, 0, "Desk PC");
  const auto single = write_file("docs/report.pdf", 7);
  // Sizes 1, 2 and 4 add up to 7, the size of the single report. The name column then tells the
  // two apart: several files are recorded as "3 files", while a folder with one file goes under
  // that file's name.
  write_file("many/one.bin", 1);
  write_file("many/two.bin", 2);
  write_file("many/sub/three.bin", 4);

  const auto sent = started_id(request(send_payload(single, device)));
  const auto one_item = started_id(request(send_files_payload({files.path() / "docs"}, device)));
  const auto three_items = started_id(request(send_files_payload({files.path() / "many"}, device)));
  const auto text = started_id(request(send_text_payload("hello", device)));
  // A single send starts even though its file does not exist and is recorded with size 0. A
  // send_files request with a missing path is refused instead, as the test of refused requests
  // shows.
  const auto missing = started_id(request(send_payload(files.path() / "gone.bin", device)));
  ASSERT_TRUE(sent && one_item && three_items && text && missing);
  EXPECT_EQ((std::set<proto::Uuid>{*sent, *one_item, *three_items, *text, *missing}).size(), 5u);

  const std::string peer = proto::uuid_to_string(device);
  const struct {
    proto::Uuid id;
    std::vector<std::string> row;
    // Empty means the loop does not compare sizes for this case; two of those cases are looked at
    // after it.
    std::optional<std::vector<std::uint64_t>> sizes;
  } cases[] = {
      {*sent, {"outgoing", peer, "Desk PC", "report.pdf", "7"}, std::nullopt},
      {*one_item, {"outgoing", peer, "Desk PC", "report.pdf", "7"}, std::vector<std::uint64_t>{7}},
      {*three_items, {"outgoing", peer, "Desk PC", "3 files", "7"}, std::nullopt},
      {*text, {"outgoing", peer, "Desk PC", ".veltrino-clipboard", "5"}, std::nullopt},
      {*missing, {"outgoing", peer, "Desk PC", "gone.bin", "0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto row = history_row(c.id);
    ASSERT_EQ(row.size(), 8u);
    // Cut to direction, device, name, file and size. Status and error code depend on how far the
    // send has got, and the text is checked separately below.
    row.resize(5);
    EXPECT_EQ(row, c.row) << c.row[3];
    const auto running = tables().running->get(c.id);
    ASSERT_TRUE(running) << c.row[3];
    EXPECT_FALSE(running->incoming);
    EXPECT_EQ(running->peer_device_id, device);
    EXPECT_TRUE(running->task.has_value());
    EXPECT_TRUE(running->cancel.has_value());
    if (c.sizes) {
      EXPECT_EQ(running->batch_file_sizes, *c.sizes);
    }
  }
  EXPECT_EQ(history_row(*text)[6], "hello");
  EXPECT_EQ(history_row(*sent)[6], "NULL");
  // The number of sizes is checked, not their order, which depends on how the folder is walked. A
  // single send keeps no list at all.
  EXPECT_EQ(tables().running->get(*three_items)->batch_file_sizes.size(), 3u);
  EXPECT_TRUE(tables().running->get(*sent)->batch_file_sizes.empty());
}

// A receiving device on loopback: the real receiver session behind a TCP listener,
// accepting every offer into its own folder and keeping what it was offered.
class Responder {
 public:
  // Port 0 lets the kernel pick a port, which address() reads back. serve() is spawned last
  // because it uses the identity and the store, and it works on this object's members, so the
  // responder has to stay in place while the context runs.
  Responder(boost::asio::io_context& context, boost::asio::thread_pool& blocking, rt::Clock& clock,
            std::uint8_t seed, std::filesystem::path folder)
      : acceptor_(context, {boost::asio::ip::address_v4::loopback(), 0}),
        folder_(std::move(folder)),
        blocking_(blocking),
        clock_(clock) {
    std::array<std::uint8_t, 32> secret{};
    // The seed decides the key, so responders with different seeds answer with different keys.
    secret.fill(seed);
    identity_ = std::make_shared<const identity::DeviceIdentity>(identity::DeviceIdentity{
        proto::Uuid{{seed, 7, 7}}, "receiver", identity::DeviceSigningKey::from_secret(secret), 0});
    auto store = resume_state_open(folder_ / "receiver_state.db");
    EXPECT_TRUE(store);
    store_.emplace(std::move(*store));
    boost::asio::co_spawn(context, serve(), boost::asio::detached);
  }
  ~Responder() {
    // Closing cancels an accept that is still waiting. serve() then gets an error and returns
    // before it uses any member.
    acceptor_.close();
    if (store_) resume_state_shutdown(*store_);
  }

  std::vector<std::uint8_t> key() const {
    return {identity_->public_key().begin(), identity_->public_key().end()};
  }
  mesh::SocketAddress address() const {
    return {boost::asio::ip::make_address("127.0.0.1"), acceptor_.local_endpoint().port(), 0};
  }
  const std::vector<std::string>& offered() const { return offered_; }
  const std::vector<std::string>& senders() const { return senders_; }
  // True as soon as a TCP connection was accepted. The count goes up before the receiver session
  // begins, so this tells nothing about how the handshake ended.
  bool handshook() const { return connections_ > 0; }

 private:
  // Accepts one connection and no more, so a responder serves a single send. The session hands its
  // offer to route() through the queue and gets the decision back from there.
  boost::asio::awaitable<void> serve() {
    boost::system::error_code error;
    auto socket = co_await acceptor_.async_accept(
        boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) co_return;
    ++connections_;
    auto queue = rt::bounded_queue<IncomingOffer>(1);
    // The receive context holds plain pointers to the pool, the clock and the failure store, so
    // these must outlive the session.
    ReceiverSessionInputs inputs{
        std::make_unique<TcpPeerStream>(std::move(socket)),
        {},
        identity_,
        ReceiveSettings{},
        std::make_shared<const ReceiveContext>(ReceiveContext{&blocking_, &clock_, &failures_}),
        *store_,
        std::move(queue.first)};
    // Spawned before the session is awaited: the session cannot get past its offer until route()
    // has answered it.
    boost::asio::co_spawn(acceptor_.get_executor(), route(std::move(queue.second)),
                          boost::asio::detached);
    (void)co_await receiver_session(std::move(inputs));
  }

  // Answers the first offer and ends. If the session closes the queue without an offer, as after a
  // refused handshake, recv gives nothing and `offered_` stays empty.
  boost::asio::awaitable<void> route(rt::QueueReceiver<IncomingOffer> offers) {
    auto incoming = co_await offers.recv();
    if (!incoming) co_return;
    offered_.push_back(incoming->offer.file_name);
    senders_.push_back(incoming->offer.sender_name);
    (void)incoming->decision.send(TransferDecision::accept(folder_));
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::filesystem::path folder_;
  boost::asio::thread_pool& blocking_;
  rt::Clock& clock_;
  std::shared_ptr<const identity::DeviceIdentity> identity_;
  std::optional<ResumeStateStore> store_;
  FailureStore failures_;
  std::vector<std::string> offered_;
  std::vector<std::string> senders_;
  int connections_ = 0;
};

class SendToAResponderTest : public SendRequestsTest {
 protected:
  // Unlike list_device, this lists the key and address the responder really has. The device id is
  // fixed, so a second responder in the same test would replace the first in the table.
  proto::Uuid list_responder(const Responder& responder) {
    mesh::DiscoveredDevice device;
    device.id.bytes[0] = 0xaa;
    device.id.bytes[6] = 0x40;
    device.display_name = "Receiver";
    device.public_key = responder.key();
    device.addresses = {responder.address()};
    run_void([](std::shared_ptr<runtime::Runtime> runtime,
                mesh::DiscoveredDevice device) -> boost::asio::awaitable<void> {
      auto table = co_await runtime->local_devices.write();
      (*table)[device.id] = device;
    }(runtime, device));
    return device.id;
  }
  // Returns the state the transfer ended in. An id that is not in the table records a failure and
  // gives a default state.
  proto::TransferState run_to_end(const proto::Uuid& id) {
    auto running = tables().running->get(id);
    EXPECT_TRUE(running);
    if (!running) return {};
    auto progress = running->progress;
    run_void(share_wait_until_terminal(progress));
    // The terminal state can be seen before the work that follows it is done; settling lets that
    // finish, so callers can go on to read the history row.
    settle();
    return progress.value().state;
  }

  orb::test::TempDir received{"send-start-received"};
};

TEST_F(SendToAResponderTest, AListedDeviceGetsTheFile) {
  Responder responder(context, *pool, *clock, 3, received.path());
  const proto::Uuid device = list_responder(responder);
  const auto file = write_file("notes.txt", 300000);
  // Subscribed before the request, so the completion event can't be missed; the events are drained
  // once the transfer has ended.
  auto events = runtime->events.subscribe();
  const auto id = started_id(request(send_payload(file, device)));
  ASSERT_TRUE(id);
  EXPECT_EQ(run_to_end(*id), (proto::TransferState{Kind::Completed, {}}));
  EXPECT_EQ(responder.offered(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(std::filesystem::file_size(received.path() / "notes.txt"), 300000u);
  EXPECT_EQ(history_row(*id)[5], "completed");
  // The completion names what was sent, for "Transfer complete: {path}".
  std::optional<std::string> completed_path;
  for (auto next = events.try_recv(); next; next = events.try_recv()) {
    const auto* module = std::get_if<proto::ipc_event::Module>(&*next);
    // Each step allows for events of another kind or without a text "type"; those are skipped.
    const auto* type = module ? module->payload.find("type") : nullptr;
    if (type == nullptr || !type->is_string() || *type->as_string() != "transfer_complete")
      continue;
    if (const auto* path = module->payload.find("path"); path && path->is_string())
      completed_path = *path->as_string();
  }
  // The path is that of the source file on the sending side, not of the copy in the receiver's
  // folder.
  EXPECT_EQ(completed_path, file.string());
}

// A rename reaches the next offer at once, not after the service restarts.
TEST_F(SendToAResponderTest, AnOfferCarriesTheNameSetWhenItIsMade) {
  Responder responder(context, *pool, *clock, 6, received.path());
  const proto::Uuid device = list_responder(responder);
  // The name is changed after the runtime has started, so an offer built from a name read at start
  // would still carry the old one.
  run_void([](std::shared_ptr<runtime::Runtime> runtime) -> boost::asio::awaitable<void> {
    auto name = co_await runtime->display_name.write();
    *name = "Renamed desk";
  }(runtime));
  const auto file = write_file("renamed.txt", 1000);
  const auto id = started_id(request(send_payload(file, device)));
  ASSERT_TRUE(id);
  EXPECT_EQ(run_to_end(*id), (proto::TransferState{Kind::Completed, {}}));
  EXPECT_EQ(responder.senders(), std::vector<std::string>{"Renamed desk"});
}

// A file the service may not read ends its send at once, never offered and never
// retried as a broken connection. Root ignores mode bits, so the fixture is a file the
// kernel refuses to open for reading to anyone: a write-only attribute of sysfs.
TEST_F(SendToAResponderTest, AFileTheServiceCannotReadIsNeverOffered) {
  const std::filesystem::path unreadable = "/sys/bus/pci/rescan";
  // The test runs only where the open is refused with EACCES. If the file can be opened, or fails
  // for another reason such as not existing, the case is skipped rather than failed.
  if (const int fd = ::open(unreadable.c_str(), O_RDONLY); fd >= 0 || errno != EACCES) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << unreadable << " is not a file that refuses reading here";
  }
  Responder responder(context, *pool, *clock, 7, received.path());
  const proto::Uuid device = list_responder(responder);
  const auto id = started_id(request(send_payload(unreadable, device)));
  ASSERT_TRUE(id);
  const auto state = run_to_end(*id);
  EXPECT_EQ(state.kind, Kind::Failed);
  // The message is searched for the system's wording instead of being compared whole. The error
  // code below is transfer.io, which sets this apart from a refused recipient.
  EXPECT_NE(state.failed_message.find("Permission denied"), std::string::npos)
      << state.failed_message;
  EXPECT_TRUE(responder.offered().empty());
  EXPECT_EQ(history_row(*id)[5], "failed");
  EXPECT_EQ(history_row(*id)[7], "transfer.io");
}

// The listing and the responder agree on the key; the pairing record alone holds another one, 32
// bytes of 0x5a. The refusal therefore shows that the paired key decides over the listed one.
TEST_F(SendToAResponderTest, APairedDeviceAnsweringWithAnotherKeyIsRefusedBeforeAnyOffer) {
  Responder responder(context, *pool, *clock, 4, received.path());
  const proto::Uuid device = list_responder(responder);
  ASSERT_TRUE(runtime->with_identity_store([&](identity::IdentityStore& store) {
    return identity::identity_store_upsert_paired_device(store, proto::uuid_to_string(device),
                                                         std::vector<std::uint8_t>(32, 0x5a));
  }));
  const auto file = write_file("notes.txt", 1000);
  const auto id = started_id(request(send_payload(file, device)));
  ASSERT_TRUE(id);
  EXPECT_EQ(run_to_end(*id), (proto::TransferState{Kind::Failed, kMismatchText}));
  // A connection was made, unlike with a key of the wrong length: the mismatch is found from the
  // responder's answer, and the empty offer list shows that not even a file name was sent.
  EXPECT_TRUE(responder.handshook());
  EXPECT_TRUE(responder.offered().empty());
  EXPECT_EQ(history_row(*id)[7], "transfer.recipient_mismatch");
}

TEST_F(SendToAResponderTest, AStagedTextIsRemovedOnceItsSendHasEnded) {
  Responder responder(context, *pool, *clock, 5, received.path());
  const proto::Uuid device = list_responder(responder);
  const auto id = started_id(request(send_text_payload("see you at six", device)));
  ASSERT_TRUE(id);
  EXPECT_EQ(run_to_end(*id), (proto::TransferState{Kind::Completed, {}}));
  EXPECT_EQ(responder.offered(), std::vector<std::string>{".veltrino-clipboard"});
  // The folder is removed on the blocking pool after the send has ended, so the context has to be
  // run until it is gone.
  EXPECT_TRUE(staged_texts_removed());
}

TEST_F(SendRequestsTest, AStagedTextStaysWhileItsSendRunsAndGoesWhenItIsCancelled) {
  // Accepts the connection but never answers the handshake.
  const proto::Uuid device = list_device(30, 32);
  const auto id = started_id(request(send_text_payload("wait for it", device)));
  ASSERT_TRUE(id);
  settle();
  // This also takes the connection and closes it. The staged text is counted right after, without
  // running the context in between.
  EXPECT_TRUE(probe.reached());
  EXPECT_EQ(staged_texts().size(), 1u);
  EXPECT_TRUE(is_ok(
      request(R"({"cmd":"cancel_transfer","transfer_id":")" + proto::uuid_to_string(*id) + "\"}")));
  // The entry is fetched after the cancel request and still found, so its progress can be followed
  // to the end.
  auto running = tables().running->get(*id);
  ASSERT_TRUE(running);
  run_void(share_wait_until_terminal(running->progress));
  settle();
  EXPECT_EQ(running->progress.value().state.kind, Kind::Cancelled);
  EXPECT_TRUE(staged_texts_removed());
}

TEST(PathFileName, TheLastComponentOrNothing) {
  // A trailing slash or "." is passed over in favour of the component before it, while a root, an
  // empty path or a final ".." gives no name. A byte that is not valid UTF-8, such as 0xff,
  // becomes U+FFFD, written as EF BF BD.
  const struct {
    std::filesystem::path path;
    std::string name;
  } cases[] = {
      {"/home/a/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/home/a/folder/", "folder"},
      {"/home/a/./", "a"},
      {"/", ""},
      {"", ""},
      {"/home/..", ""},
      {std::string("bad-\xff.bin"), "bad-\xEF\xBF\xBD.bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_path_file_name(c.path), c.name) << c.path;
}

TEST_F(SendRequestsTest, AModuleStartRemovesTheTextsAnEarlierRunLeftStaged) {
  // The folders are planted after the fixture's own module has started, so it is the second
  // module's start that has to remove the outgoing one.
  const auto staging = share_staging_folder(data_dir.path());
  std::filesystem::create_directories(staging / "veltrino-text-out-left-over");
  std::ofstream(staging / "veltrino-text-out-left-over" / ".veltrino-clipboard") << "secret";
  std::filesystem::create_directories(staging / "veltrino-text-1234");  // an incoming one

  std::array<std::uint8_t, 32> secret{};
  identity::DeviceIdentity identity{proto::Uuid{}, "workbench",
                                    identity::DeviceSigningKey::from_secret(secret), 1700000000};
  // A second module over the same data folder stands for the next run of the service.
  auto second = share_module_new(identity, data_dir / "Downloads", data_dir.path(), runtime->executor);
  ASSERT_TRUE(second) << second.error().display();
  run_void((*second)->start(*second, runtime));
  // The folder names differ in their prefix, and that decides: the outgoing text goes, the
  // incoming one stays.
  EXPECT_EQ(staged_texts(), std::vector<std::string>{"veltrino-text-1234"});
}

}  // namespace
}  // namespace orb::share
