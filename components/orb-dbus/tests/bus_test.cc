/*
 * Tests Bus against a private daemon, with a server connection that serves one object and a client
 * connection that calls it. SetUp builds the served side and claims the name, and the tests mostly
 * go through call, which folds a reply or an error into one string to compare. Both connections
 * run on the fixture's single io_context, so callbacks and test code never run at the same time
 * and the shared Served needs no lock. Tests of a broken connection first wait until the server
 * holds the Hang message, which proves that the call is under way.
 */
#include "orb/dbus/bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "orb/dbus/properties.h"

namespace orb::dbus {
namespace {

namespace asio = boost::asio;
using testing::BusFixture;

constexpr const char* kName = "org.example.Served";
constexpr const char* kPath = "/org/example/thing";
constexpr const char* kInterface = "org.example.Thing";

// The served side: Echo answers its text, Fail an error of its own, Hang never answers
// (the message is kept so that it is not answered by its release either).
struct Served {
  std::string name = "thing one";
  std::vector<Message> held;
};

int echo(sd_bus_message* message, void*, sd_bus_error*) {
  const char* text = nullptr;
  // A negative return makes sd-bus answer the call with an error reply.
  if (const int r = sd_bus_message_read(message, "s", &text); r < 0) return r;
  return sd_bus_reply_method_return(message, "s", text);
}

int fail(sd_bus_message*, void*, sd_bus_error* error) {
  // Fills `error` and returns a negative code, from which sd-bus builds an error reply with this
  // name and text.
  return sd_bus_error_set(error, "org.example.Error.Refused", "refused on purpose");
}

int hang(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // The message is only borrowed from sd-bus here, so share takes a reference of its own.
  // Returning 1 tells sd-bus the call is handled.
  static_cast<Served*>(userdata)->held.push_back(Message::share(message));
  return 1;
}

int get_name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<Served*>(userdata)->name.c_str());
}

// The "s" and "" texts are the input and output signatures. sd-bus checks the input before it
// calls a handler, so Echo without an argument is refused without reaching echo.
const sd_bus_vtable kThing[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", echo, 0),
    SD_BUS_METHOD("Fail", "", "", fail, 0),
    SD_BUS_METHOD("Hang", "", "", hang, 0),
    SD_BUS_PROPERTY("Name", "s", get_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

class BusTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // An ASSERT in the base SetUp returns from that function alone; without this check connect
    // would use a null daemon_.
    if (HasFatalFailure()) return;
    server_ = connect();
    client_ = connect();
    ASSERT_TRUE(server_ && client_);
    auto manager = server_->add_object_manager("/org/example");
    ASSERT_TRUE(manager) << manager.error().display();
    manager_ = std::move(*manager);
    // sd-bus keeps the address of served_ and hands it to the callbacks as userdata, so served_
    // must outlive object_.
    auto object = server_->add_object(kPath, kInterface, kThing, &served_);
    ASSERT_TRUE(object) << object.error().display();
    object_ = std::move(*object);
    // The name comes last, so a caller that can reach it also finds the object in place.
    auto named = run(server_->request_name(kName));
    ASSERT_TRUE(named) << named.error().display();
  }

  void TearDown() override {
    // Releases the kept calls while both connections still exist, then the object before the
    // manager above it.
    served_.held.clear();
    object_.reset();
    manager_.reset();
  }

  // Calls `member` of the served object with an optional text argument; the reply's
  // text, or the error's display text.
  std::string call(const std::string& destination, const std::string& member, const char* text = nullptr,
                   std::chrono::microseconds timeout = std::chrono::seconds(25)) {
    // The coroutine uses the captures of this temporary lambda, which lives until the full
    // expression ends, and run returns only after the coroutine has finished.
    return run([&]() -> asio::awaitable<std::string> {
      auto message = client_->method_call(destination, kPath, kInterface, member);
      if (!message) co_return "no message: " + message.error().display();
      if (text) sd_bus_message_append(message->get(), "s", text);
      auto reply = co_await client_->call(std::move(*message), timeout);
      if (!reply) co_return reply.error().display();
      auto answer = read_text(*reply);
      co_return answer ? "reply " + *answer : answer.error().display();
    }());
  }

  // Declared before the slots, and so destroyed after them, since object_ refers to it.
  Served served_;
  std::shared_ptr<Bus> server_;
  std::shared_ptr<Bus> client_;
  Slot manager_;
  Slot object_;
};

// An expected text without a colon is just an error name and is compared as a prefix; one with a
// colon must match the whole answer.
TEST_F(BusTest, CallAnswersTheReplyOrTheErrorReplyWithItsName) {
  struct Case {
    std::string destination;
    std::string member;
    const char* text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kName, "Echo", "hello", "reply hello"},
      {kName, "Fail", nullptr, "org.example.Error.Refused: refused on purpose"},
      {kName, "Echo", nullptr, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"org.example.Nobody", "Echo", "hello",
       "org.freedesktop.DBus.Error.ServiceUnknown: The name org.example.Nobody was not provided by any "
       ".service files"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.destination, c.member, c.text);
    // The library's own texts after the name vary; the name is what callers act on.
    if (c.expected.find(':') == std::string::npos) {
      EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << c.member;
    } else {
      EXPECT_EQ(answer, c.expected) << c.member;
    }
  }
  // The 38 characters are the length of the expected text, so the rest of the error name and its
  // message are not compared.
  EXPECT_EQ(call(kName, "Missing").substr(0, 38), "org.freedesktop.DBus.Error.UnknownMeth");
}

TEST_F(BusTest, UnansweredCallEndsWithATimeoutAtItsLimit) {
  // The 200 ms replace the helper's default of 25 s, so the test ends soon although Hang never
  // answers.
  EXPECT_EQ(call(kName, "Hang", nullptr, std::chrono::milliseconds(200)),
            "org.freedesktop.DBus.Error.NoReply: Method call timed out");
}

TEST_F(BusTest, MatchSeesSignalsUntilItsSlotIsReleased) {
  std::vector<std::string> heard;
  auto match = client_->add_match(
      fmt::format("type='signal',interface='{}',member='Said'", kInterface),
      [&](const Message& message) {
        auto text = read_text(message);
        heard.push_back(text ? *text : text.error().display());
      });
  ASSERT_TRUE(match) << match.error().display();
  // A call after the match proves the daemon has the rule: it answers in order.
  EXPECT_EQ(call(kName, "Echo", "sync"), "reply sync");
  // An ASSERT in here leaves the lambda alone, not the test. sd_bus_message_new_signal returns a
  // new reference, hence adopt.
  auto say = [&](const char* text) {
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(server_->get(), &raw, kPath, kInterface, "Said"), 0);
    auto signal = Message::adopt(raw);
    sd_bus_message_append(signal.get(), "s", text);
    ASSERT_TRUE(server_->send(signal));
  };
  say("first");
  ASSERT_TRUE(run_until([&] { return heard.size() == 1; }));
  // Releasing the slot removes the match, so neither of the next two signals may reach the
  // handler.
  match->reset();
  say("second");
  say("third");
  // The server's own echo of a later call orders after both signals.
  EXPECT_EQ(call(kName, "Echo", "sync"), "reply sync");
  // The server sent both signals before its Echo reply, and one sender's messages arrive in order,
  // so a surviving match would have added them by now.
  EXPECT_EQ(heard, std::vector<std::string>{"first"});
}

TEST_F(BusTest, ObjectManagerListsServedObjectsWithTheirProperties) {
  auto objects = run([&]() -> asio::awaitable<Result<ObjectMap>> {
    // The call goes to the path where the manager was added, not to the object's own path, and one
    // reply describes the objects below it.
    auto message = client_->method_call(kName, "/org/example", "org.freedesktop.DBus.ObjectManager",
                                        "GetManagedObjects");
    if (!message) co_return tl::unexpected(message.error());
    auto reply = co_await client_->call(std::move(*message));
    if (!reply) co_return tl::unexpected(reply.error());
    co_return read_objects(*reply);
  }());
  ASSERT_TRUE(objects) << objects.error().display();
  // Only the entries for kPath and kInterface are looked at, so further ones in the reply do no
  // harm.
  ASSERT_EQ(objects->count(kPath), 1u);
  const auto& interfaces = objects->at(kPath);
  ASSERT_EQ(interfaces.count(kInterface), 1u);
  EXPECT_EQ(property<std::string>(interfaces.at(kInterface), "Name"), "thing one");
}

TEST_F(BusTest, SecondOwnerOfANameIsRefused) {
  // The server has owned the name since SetUp, so this request comes second.
  auto refused = run(client_->request_name(kName));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "org.freedesktop.DBus.Error.AccessDenied: org.example.Served has another owner");
}

TEST_F(BusTest, DaemonExitEndsWaitingCallsAndRunsDisconnectHandlersOnce) {
  int disconnects = 0;
  client_->on_disconnect([&] { ++disconnects; });
  auto waiting = rt::testing::start(context_, [&]() -> asio::awaitable<std::string> {
    auto message = client_->method_call(kName, kPath, kInterface, "Hang");
    if (!message) co_return message.error().display();
    auto reply = co_await client_->call(std::move(*message));
    co_return reply ? std::string("reply") : reply.error().name;
  }());
  // Once the server holds the message, the call is sure to be waiting when the daemon stops.
  ASSERT_TRUE(run_until([&] { return served_.held.size() == 1; }));
  daemon_->stop();
  // Waits for both effects, the ended call and the closed connection, without relying on which
  // comes first.
  ASSERT_TRUE(run_until([&] { return waiting->done && !client_->is_open(); }));
  ASSERT_TRUE(waiting->value);
  EXPECT_EQ(*waiting->value, kDisconnectedError);
  EXPECT_EQ(disconnects, 1);
  // Everything after the end fails at once.
  EXPECT_EQ(call(kName, "Echo", "late"), "no message: org.freedesktop.DBus.Error.Disconnected: the bus "
                                         "connection is closed");
}

TEST_F(BusTest, CloseEndsWaitingCallsOfThatConnection) {
  auto waiting = rt::testing::start(context_, [&]() -> asio::awaitable<std::string> {
    auto message = client_->method_call(kName, kPath, kInterface, "Hang");
    if (!message) co_return message.error().display();
    auto reply = co_await client_->call(std::move(*message));
    co_return reply ? std::string("reply") : reply.error().name;
  }());
  ASSERT_TRUE(run_until([&] { return served_.held.size() == 1; }));
  // Closes one end while the daemon keeps running, so the waiting call has to be ended locally and
  // the server's connection stays open.
  client_->close();
  ASSERT_TRUE(run_until([&] { return waiting->done; }));
  EXPECT_EQ(waiting->value, std::optional<std::string>(std::string(kDisconnectedError)));
  EXPECT_TRUE(server_->is_open());
}

}  // namespace
}  // namespace orb::dbus
