/*
 * Builds the share module on a temporary data directory and checks it from outside: the ports it
 * holds, the lines it logs, the stores it opens, and its replies, snapshot and start. The fixture
 * supplies the identity, the directory and the executor; its build helpers pass them to
 * share_module_new, and run_to_end drives the module's asynchronous calls to their result. Port
 * checks try to bind the same number again, where EADDRINUSE means the module still holds it. A
 * log capture has to exist before the build, because the listening line is written during
 * construction.
 */
#include "orb/share/module/share_module.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>

#include "orb/log/capture_sink.h"
#include "orb/proto/daemon_message.h"
#include "orb/proto/json_reader.h"
#include <boost/asio/io_context.hpp>
#include "socket_probe.h"
#include "support/sanitizers.h"

namespace orb::share {
namespace {

using boost::asio::ip::udp;
using proto::JsonValue;
using testing::occupy;
using testing::run_to_end;

constexpr std::string_view kListening = "listening for incoming transfers";

// The signing key is derived from a fixed secret, so the identity is the same in each test and on
// each run.
identity::DeviceIdentity test_identity() {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  return identity::DeviceIdentity{proto::Uuid{}, "workbench",
                                  identity::DeviceSigningKey::from_secret(secret), 1700000000};
}

class ShareModuleTest : public ::testing::Test {
 protected:
  // Hands back the error instead of failing the test, so that the tests of a failed construction
  // can look at it.
  tl::expected<std::shared_ptr<ShareModule>, ShareError> build(
      std::optional<TransferPortBinder> binder = std::nullopt) {
    return share_module_new(identity_, save_dir(), data_dir_.path(), io_.get_executor(),
                            std::move(binder));
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed build is
  // recorded and null is returned. The caller still has to stop on null with ASSERT_TRUE.
  std::shared_ptr<ShareModule> build_or_fail() {
    auto module = build();
    if (!module) ADD_FAILURE() << module.error().display();
    return module ? *module : nullptr;
  }
  std::filesystem::path save_dir() const { return data_dir_.path() / "Downloads"; }

  // Its reactor is made here, before a test takes the descriptors away: the service's
  // context has one long before the module is built.
  boost::asio::io_context io_;
  // Members are initialised in declaration order, so this has to stay below io_. The socket closes
  // when the lambda returns; opening it was enough to set up the reactor.
  const bool reactor_ready_ = [this] {
    boost::asio::ip::udp::socket warm(io_, udp::v4());
    return warm.is_open();
  }();
  testing::TempDir data_dir_;
  identity::DeviceIdentity identity_ = test_identity();
};

// Lowers the open-file limit to the descriptors already open, so that no socket can
// be created until it goes.
class NoNewDescriptors {
 public:
  // dup returns the lowest free descriptor number, and the limit is one above the highest number
  // allowed. With 0 to 9 open, dup gives 10, and a limit of 10 leaves no number for a new socket.
  // Descriptor 0 must be open for this to work.
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // The copy keeps the hard limit. Only the soft one is lowered, because a process without
    // privileges may raise that again but not a lowered hard limit.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  // A copy would put the old limit back when it was destroyed, while the first object was still
  // meant to hold it down.
  NoNewDescriptors(const NoNewDescriptors&) = delete;
  NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;
  ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ShareModuleTest, ListensOnOnePortPairUntilTheModuleIsDropped) {
  log::ScopedCapture capture;
  auto module = build_or_fail();
  ASSERT_TRUE(module);

  const auto port = share_listener_port(*module);
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(share_quic_on_transfer_port(*module));
  // The same number must be taken for TCP and for UDP, since QUIC runs over UDP and shares the
  // transfer port.
  EXPECT_EQ(occupy(SOCK_STREAM, *port).error, EADDRINUSE);
  EXPECT_EQ(occupy(SOCK_DGRAM, *port).error, EADDRINUSE);
  EXPECT_EQ(module->config().save_dir, save_dir());
  // 4 MiB, 4 * 1024 * 1024 bytes; the log line below must report the same figure.
  EXPECT_EQ(module->config().receive_buffer_size, 4194304u);

  const auto lines = capture.find(kListening);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].target, "app_share::manager");
  EXPECT_EQ(lines[0].field("addr"), "0.0.0.0:" + std::to_string(*port));
  EXPECT_EQ(lines[0].field("recv_buffer"), "4194304");
  EXPECT_EQ(lines[0].field("quic"), "true");

  // This drops the test's reference, and io_ is not run before the probes, so both ports must be
  // released by the destruction itself and not by a later handler.
  module.reset();
  EXPECT_EQ(occupy(SOCK_STREAM, *port).error, 0);
  EXPECT_EQ(occupy(SOCK_DGRAM, *port).error, 0);
}

TEST_F(ShareModuleTest, WithoutAQuicEndpointRunsOnTcpAloneAndSaysNoQuicOnItsPort) {
  // Only the QUIC step is replaced; the other members keep their defaults, so the TCP listener is
  // still a real one.
  TransferPortBinder no_quic;
  no_quic.start_quic = [](const udp::endpoint&) {
    return tl::expected<QuicTransferEndpoint, mesh::QuicError>(
        tl::unexpect, mesh::QuicError::with_detail(mesh::QuicErrorKind::Bind, "refused"));
  };
  log::ScopedCapture capture;

  auto module = build(no_quic);
  ASSERT_TRUE(module) << module.error().display();
  const auto port = share_listener_port(**module);
  ASSERT_TRUE(port.has_value());
  // A port is still reported, but it must not be offered for QUIC when only TCP answers there.
  EXPECT_FALSE(share_quic_on_transfer_port(**module));
  EXPECT_EQ(occupy(SOCK_STREAM, *port).error, EADDRINUSE);

  // Each warning is wanted exactly once, so one that was repeated for further attempts would fail
  // the test.
  EXPECT_EQ(capture.find("could not bind a QUIC endpoint; transfers will be TCP only").size(), 1u);
  EXPECT_EQ(
      capture.find("no matching TCP/UDP port pair; this device will not advertise QUIC").size(),
      1u);
  const auto lines = capture.find(kListening);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("addr"), "0.0.0.0:" + std::to_string(*port));
  EXPECT_EQ(lines[0].field("quic"), "false");
}

TEST_F(ShareModuleTest, NoTcpListenerFailsTheConstruction) {
#if defined(VELTRINO_ADDRESS_SANITIZER)
  // The sanitizer runtimes need descriptors of their own and misreport once none is left.
  GTEST_SKIP() << "descriptor exhaustion is not tested under the sanitizers";
#endif
  log::ScopedCapture capture;
  // Declared outside the block so that the result outlives the lowered limit. A default expected
  // holds a value, here a null pointer, so the check below passes only if build() really returned
  // an error.
  tl::expected<std::shared_ptr<ShareModule>, ShareError> module;
  {
    // The limit covers the build alone; the assertions run after it is lifted and may open files
    // again.
    NoNewDescriptors limit;
    module = build();
  }
  ASSERT_FALSE(module);
  // This is the system's text for EMFILE, which shows that the build failed for want of
  // descriptors and not for another reason.
  EXPECT_EQ(module.error().display(), "I/O error: Too many open files");
  EXPECT_TRUE(capture.find(kListening).empty());
}

TEST_F(ShareModuleTest, OpensItsStoresInTheDataDirectoryAndFailsWhenOneCannotBe) {
  {
    // The inner scope drops the first module before its database file is replaced below.
    auto module = build_or_fail();
    ASSERT_TRUE(module);
    EXPECT_TRUE(std::filesystem::exists(data_dir_.path() / "share.db"));
    EXPECT_TRUE(std::filesystem::exists(data_dir_.path() / "transfer_state.db"));
  }
  std::filesystem::remove(data_dir_.path() / "transfer_state.db");
  // A directory under the store's name cannot be opened as a database file, whatever rights the
  // test runs with. share.db is left in place, so the failure comes from this store.
  std::filesystem::create_directory(data_dir_.path() / "transfer_state.db");
  auto module = build();
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().kind(), ShareError::Kind::Database);
}

TEST_F(ShareModuleTest, IsNamedShare) {
  auto module = build_or_fail();
  ASSERT_TRUE(module);
  EXPECT_EQ(module->name(), "share");
}

TEST_F(ShareModuleTest, HandleAnswersEveryPayloadWithAnErrorReply) {
  auto module = build_or_fail();
  ASSERT_TRUE(module);
  // Completes the last two payloads. They are well formed, so they get past decoding and fail only
  // when the id is looked up; the rows before them fail in decoding.
  const std::string transfer = R"("transfer_id":"6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60")";
  const struct {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"cmd":"bogus"})",
       "invalid share request: unknown variant `bogus`, expected one of `send`, `send_files`, "
       "`send_text`, `accept`, `reject`, `cancel_transfer`, `transfer_history`, "
       "`clear_transfer_history`, `get_transfer_failure`"},
      {R"({"cmd":"reject"})", "invalid share request: missing field `transfer_id`"},
      {"5",
       "invalid share request: invalid type: integer `5`, expected internally tagged enum "
       "ShareRequest"},
      {"null",
       "invalid share request: invalid type: null, expected internally tagged enum "
       "ShareRequest"},
      {"{\"cmd\":\"reject\"," + transfer + "}",
       "no pending transfer with id 6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"},
      {"{\"cmd\":\"cancel_transfer\"," + transfer + "}",
       "no active transfer with id 6f1c1e0a-8d3e-4f5b-9a77-2b1d3c4e5f60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto payload = proto::parse_json_value(c.payload);
    ASSERT_TRUE(payload);
    // The second argument is null, so these replies must be produced without it.
    const proto::IpcResponse reply = run_to_end(module->handle(std::move(*payload), nullptr));
    EXPECT_EQ(reply, proto::ipc_error_response(c.message));
    // The service writes the reply as it is: a plain error with no record and no diagnosis.
    EXPECT_EQ(proto::daemon_response_line(reply),
              R"({"kind":"response","data":{"type":"error","message":")" + c.message +
                  R"(","record":null,"diagnosis":null}})" + "\n");
  }
}

TEST_F(ShareModuleTest, SnapshotIsTheShareEntryWithNoTransfers) {
  auto module = build_or_fail();
  ASSERT_TRUE(module);
  const auto snapshot = run_to_end(module->snapshot(nullptr));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->module, "share");
  // With nothing to report, both lists are still present as empty arrays and are not left out.
  EXPECT_EQ(snapshot->payload,
            JsonValue(JsonValue::Object{{"active_transfers", JsonValue::Array{}},
                                        {"pending_offers", JsonValue::Array{}}}));
}

TEST_F(ShareModuleTest, StartsOnceAndASecondStartEndsTheProcess) {
  // The module runs the resume-state writer thread: the dying child is started afresh
  // rather than forked from a process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto module = build_or_fail();
  ASSERT_TRUE(module);
  EXPECT_TRUE(share_listener_port(*module).has_value());
  run_to_end(module->start(module, nullptr));
  // The start took the listener for the incoming side.
  EXPECT_FALSE(share_listener_port(*module).has_value());
  // The empty pattern accepts any output, so only the death counts. The child runs this test again
  // from its beginning, with its own build and first start, and dies in the second.
  EXPECT_DEATH(run_to_end(module->start(module, nullptr)), "");
}

}  // namespace
}  // namespace orb::share
