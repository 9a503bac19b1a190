/*
 * Drives one sd-bus connection from an Asio executor. Connecting, calling, sending and adding a
 * match hand work to the library and then post a pump, which runs sd_bus_process until nothing is
 * left and arms waits on the descriptor and the timeout; whichever fires first pumps again. A
 * reply travels from the library's callback through a oneshot channel to the coroutine suspended
 * in call. A library failure and an explicit close share one teardown, which answers the waiting
 * calls before the disconnect handlers run. Nothing is locked: the wake flag, the generation and
 * the pending list rely on the single executor.
 */
#include "orb/dbus/bus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <utility>

#include "orb/rt/oneshot.h"

namespace orb::dbus {

namespace asio = boost::asio;

struct Bus::Driver {
  Driver(const asio::any_io_executor& executor, int fd) : descriptor(executor, fd), timer(executor) {}
  // The descriptor is the connection's: sd-bus closes it, never Asio.
  ~Driver() { descriptor.release(); }

  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  // Number of the latest arming. A wait remembers the number it was armed under and does nothing
  // once this has moved on.
  std::uint64_t generation = 0;
};

// Userdata of one method call, owned by its slot: the slot's destroy callback deletes it. While
// bus is set the call is also listed in pending_; shut clears bus so that a slot released later
// does not reach into a Bus that may be gone.
struct Bus::PendingCall {
  Bus* bus;
  rt::OneshotSender<Result<Message>> reply;
};

namespace {

Error closed_error() { return Error{std::string(kDisconnectedError), "the bus connection is closed"}; }

struct MatchHandler {
  std::function<void(const Message&)> handler;
};

int on_match(sd_bus_message* message, void* userdata, sd_bus_error*) {
  static_cast<MatchHandler*>(userdata)->handler(Message::share(message));
  // Zero lets the library go on to other handlers that match the same message.
  return 0;
}

void forget_match(void* userdata) { delete static_cast<MatchHandler*>(userdata); }

}  // namespace

Bus::Bus(asio::any_io_executor executor, sd_bus* bus) : executor_(std::move(executor)), bus_(bus) {}

// Takes over the caller's reference to bus, and drops it on each failure path.
Result<std::shared_ptr<Bus>> Bus::start(asio::any_io_executor executor, sd_bus* bus) {
  int r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return tl::unexpected(errno_error(r, "connect to the bus"));
  }
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) {
    sd_bus_flush_close_unref(bus);
    return tl::unexpected(errno_error(fd, "bus descriptor"));
  }
  std::shared_ptr<Bus> result(new Bus(executor, bus));
  result->driver_ = std::make_unique<Driver>(executor, fd);
  // The first pump must come after the shared_ptr exists, because wake captures weak_from_this,
  // and after driver_ is set, because arm dereferences it.
  result->wake();
  return result;
}

Result<std::shared_ptr<Bus>> Bus::open(asio::any_io_executor executor, const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return tl::unexpected(errno_error(r, "new bus"));
  r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r < 0) {
    sd_bus_unref(bus);
    return tl::unexpected(errno_error(r, "bus address"));
  }
  return start(std::move(executor), bus);
}

Result<std::shared_ptr<Bus>> Bus::open_system(asio::any_io_executor executor) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  return open(std::move(executor), address && *address ? address : "unix:path=/run/dbus/system_bus_socket");
}

// Calls shut and not ended: shared_from_this no longer works in a destructor, so disconnect
// handlers do not run when the last reference is dropped.
Bus::~Bus() { shut(); }

void Bus::shut() {
  // The descriptor has to leave Asio before sd_bus_close closes it, or the reactor would be left
  // with a closed descriptor number.
  driver_.reset();
  if (!bus_) return;
  sd_bus_close(bus_);
  // Calls the library has not answered yet (an explicit close answers none).
  for (PendingCall* call : std::exchange(pending_, {})) {
    call->bus = nullptr;
    (void)call->reply.send(tl::unexpected(closed_error()));
  }
  sd_bus_unref(std::exchange(bus_, nullptr));
}

void Bus::wake() {
  // Several wakes before the pump runs collapse into one post. The posted handler holds only a
  // weak reference, so it does not keep the Bus alive.
  if (wake_posted_ || !bus_) return;
  wake_posted_ = true;
  asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pump();
  });
}

void Bus::pump() {
  // Cleared before processing, so that a callback calling wake gets a fresh pump.
  wake_posted_ = false;
  // A callback may drop the last outside reference; this one keeps the members valid until the
  // loop is done. A callback may also close the connection, hence the check of bus_ on each round.
  const auto keep = shared_from_this();
  while (bus_) {
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) {
      ended();
      return;
    }
    if (r == 0) break;
  }
  if (bus_) arm();
}

void Bus::arm() {
  Driver& driver = *driver_;
  // Cancelling cannot recall a handler that is already queued, so the number decides. If arming 7
  // has a read and a timer wait and the read fires, pump arms 8, and the timer handler still
  // carrying 7 returns without effect. That is also why fire can ignore its error code.
  const auto generation = ++driver.generation;
  boost::system::error_code ignored;
  driver.descriptor.cancel(ignored);
  driver.timer.cancel();
  const int events = sd_bus_get_events(bus_);
  if (events < 0) {
    ended();
    return;
  }
  std::uint64_t until_usec = UINT64_MAX;
  if (sd_bus_get_timeout(bus_, &until_usec) < 0) until_usec = UINT64_MAX;
  auto fire = [weak = weak_from_this(), generation](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || !self->driver_ || self->driver_->generation != generation) return;
    self->pump();
  };
  if (events & POLLIN) driver.descriptor.async_wait(asio::posix::descriptor_base::wait_read, fire);
  if (events & POLLOUT) driver.descriptor.async_wait(asio::posix::descriptor_base::wait_write, fire);
  // The reactor watches the descriptor edge-triggered, and another thread may take an
  // edge before the wait above was queued: what arrived meanwhile is looked for now,
  // once the wait is in place, so that nothing waits for an edge that already passed.
  pollfd ready{sd_bus_get_fd(bus_), static_cast<short>(events), 0};
  if (::poll(&ready, 1, 0) > 0 && (ready.revents & (events | POLLERR | POLLHUP)) != 0) {
    // The timer is left unset here, since the posted pump arms everything again.
    wake();
    return;
  }
  // The value is an absolute time in microseconds, not a delay; UINT64_MAX means no timeout. A
  // time already past fires at once.
  if (until_usec != UINT64_MAX) {
    // sd-bus reads CLOCK_MONOTONIC, as steady_clock does here.
    driver.timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(until_usec)));
    driver.timer.async_wait(fire);
  }
}

// Reached from pump, arm and close; the bus_ check makes later calls do nothing. The handlers are
// moved out first and run with bus_ already null, so one that registers another handler has it run
// immediately through on_disconnect.
void Bus::ended() {
  if (!bus_) return;
  const auto keep = shared_from_this();
  shut();
  for (auto& handler : std::exchange(disconnect_handlers_, {})) handler();
}

void Bus::close() { ended(); }

void Bus::on_disconnect(std::function<void()> handler) {
  if (!bus_) {
    handler();
    return;
  }
  disconnect_handlers_.push_back(std::move(handler));
}

Result<Message> Bus::method_call(const std::string& destination, const std::string& path,
                                 const std::string& interface, const std::string& member) {
  if (!bus_) return tl::unexpected(closed_error());
  sd_bus_message* message = nullptr;
  const int r = sd_bus_message_new_method_call(bus_, &message, destination.c_str(), path.c_str(),
                                               interface.c_str(), member.c_str());
  if (r < 0) return tl::unexpected(errno_error(r, "new method call"));
  return Message::adopt(message);
}

// The body starts only when awaited, so the Bus must live until then. After the co_await nothing
// uses this, so the Bus may be destroyed while the call waits.
asio::awaitable<Result<Message>> Bus::call(Message method_call, std::chrono::microseconds timeout) {
  if (!bus_) co_return tl::unexpected(closed_error());
  auto channel = rt::oneshot<Result<Message>>();
  auto* pending = new PendingCall{this, std::move(channel.first)};
  sd_bus_slot* raw_slot = nullptr;
  const int r = sd_bus_call_async(
      bus_, &raw_slot, method_call.get(),
      [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
        auto* call = static_cast<PendingCall*>(userdata);
        Message message = Message::share(reply);
        // A timeout also arrives here as an error reply; with the connection still open it keeps
        // the error the library gave it.
        if (auto error = message.error()) {
          // A connection that is going down answers every waiting call with a
          // synthetic NoReply; callers are told it is gone.
          if (!sd_bus_is_open(sd_bus_message_get_bus(reply))) error = closed_error();
          (void)call->reply.send(tl::unexpected(std::move(*error)));
        } else {
          (void)call->reply.send(std::move(message));
        }
        return 0;
      },
      pending, static_cast<std::uint64_t>(timeout.count()));
  if (r < 0) {
    // No destroy callback is attached yet, so the record is freed by hand.
    delete pending;
    co_return tl::unexpected(errno_error(r, "send method call"));
  }
  sd_bus_slot_set_destroy_callback(raw_slot, [](void* userdata) {
    auto* call = static_cast<PendingCall*>(userdata);
    if (call->bus) std::erase(call->bus->pending_, call);
    delete call;
  });
  pending_.push_back(pending);
  // Lives in the coroutine frame: finishing or destroying the coroutine releases the slot, which
  // cancels a call still waiting and frees its record.
  Slot slot(raw_slot);
  wake();
  auto reply = co_await channel.second.recv();
  if (!reply) co_return tl::unexpected(closed_error());
  co_return std::move(*reply);
}

Result<void> Bus::send(const Message& message) {
  if (!bus_) return tl::unexpected(closed_error());
  const int r = sd_bus_send(bus_, message.get(), nullptr);
  if (r < 0) return tl::unexpected(errno_error(r, "send message"));
  wake();
  return {};
}

Result<Slot> Bus::add_match(const std::string& rule, std::function<void(const Message&)> handler) {
  if (!bus_) return tl::unexpected(closed_error());
  auto* match = new MatchHandler{std::move(handler)};
  sd_bus_slot* slot = nullptr;
  // Without an install callback, sd-bus ends the whole connection if the bus daemon rejects the
  // rule; an error returned here covers only failures found at once.
  const int r = sd_bus_add_match_async(bus_, &slot, rule.c_str(), on_match, nullptr, match);
  if (r < 0) {
    delete match;
    return tl::unexpected(errno_error(r, "add match"));
  }
  sd_bus_slot_set_destroy_callback(slot, forget_match);
  wake();
  return Slot(slot);
}

// Registers locally and sends nothing, so no wake is needed. No destroy callback is set: userdata
// stays the caller's and must outlive the Slot.
Result<Slot> Bus::add_object(const std::string& path, const std::string& interface,
                             const sd_bus_vtable* vtable, void* userdata) {
  if (!bus_) return tl::unexpected(closed_error());
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_object_vtable(bus_, &slot, path.c_str(), interface.c_str(), vtable, userdata);
  if (r < 0) return tl::unexpected(errno_error(r, "add object " + path));
  return Slot(slot);
}

Result<Slot> Bus::add_object_manager(const std::string& path) {
  if (!bus_) return tl::unexpected(closed_error());
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_object_manager(bus_, &slot, path.c_str());
  if (r < 0) return tl::unexpected(errno_error(r, "add object manager " + path));
  return Slot(slot);
}

// name is held by reference and read again after the reply, so it must stay valid until the
// coroutine ends.
asio::awaitable<Result<void>> Bus::request_name(const std::string& name) {
  auto message = method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName");
  if (!message) co_return tl::unexpected(message.error());
  constexpr std::uint32_t kDoNotQueue = 4;
  if (const int r = sd_bus_message_append(message->get(), "su", name.c_str(), kDoNotQueue); r < 0) {
    co_return tl::unexpected(errno_error(r, "request name"));
  }
  auto reply = co_await call(std::move(*message));
  if (!reply) co_return tl::unexpected(reply.error());
  std::uint32_t answer = 0;
  if (auto read = read_basic(*reply, 'u', &answer); !read) co_return tl::unexpected(read.error());
  constexpr std::uint32_t kPrimaryOwner = 1;
  constexpr std::uint32_t kAlreadyOwner = 4;
  // With queueing refused, a name held by another connection is answered with 3, which matches
  // neither constant and becomes the error. Asking again for a name already held gives 4 and
  // succeeds.
  if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
    co_return tl::unexpected(Error{"org.freedesktop.DBus.Error.AccessDenied", name + " has another owner"});
  }
  co_return Result<void>{};
}

std::string Bus::unique_name() const {
  const char* name = nullptr;
  // A closed connection and a failed lookup both give an empty string.
  if (!bus_ || sd_bus_get_unique_name(bus_, &name) < 0 || !name) return {};
  return name;
}

}  // namespace orb::dbus
