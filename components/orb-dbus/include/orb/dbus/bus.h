// One D-Bus connection on sd-bus, driven from one Asio executor (a strand, or an
// io_context run by one thread): the executor waits on the connection's descriptor
// and its timeout and runs sd_bus_process there, so every callback (a reply, a
// match, a method of an object we serve) runs on it, and no library thread exists.
// Everything here is called on that executor too, and Slots and Messages are released
// there.
//
// A call answers its reply, or the error reply as an Error. When the connection ends
// (the bus daemon exits, close() is called), every call still waiting ends with
// kDisconnectedError and the disconnect handlers run once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orb/dbus/message.h"


namespace orb::dbus {

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // A connection to the bus at `address` ("unix:path=/run/…"), as a client that says
  // Hello. The handshake goes on in the background; calls made meanwhile wait for it.
  static Result<std::shared_ptr<Bus>> open(boost::asio::any_io_executor executor,
                                           const std::string& address);
  // The system bus: DBUS_SYSTEM_BUS_ADDRESS when set, else the system's socket.
  static Result<std::shared_ptr<Bus>> open_system(boost::asio::any_io_executor executor);

  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  sd_bus* get() const { return bus_; }
  bool is_open() const { return bus_ != nullptr; }

  Result<Message> method_call(const std::string& destination, const std::string& path,
                              const std::string& interface, const std::string& member);
  // Sends `method_call` and waits for its reply, at most `timeout`.
  boost::asio::awaitable<Result<Message>> call(
      Message method_call, std::chrono::microseconds timeout = std::chrono::seconds(25));
  // Sends a message that wants no reply (a signal, a method reply).
  Result<void> send(const Message& message);

  // Calls `handler` with every message matching `rule`. The rule reaches the bus daemon
  // before anything sent after this call.
  Result<Slot> add_match(const std::string& rule, std::function<void(const Message&)> handler);
  // An object interface served from a vtable; the callbacks get `userdata`.
  Result<Slot> add_object(const std::string& path, const std::string& interface,
                          const sd_bus_vtable* vtable, void* userdata);
  // org.freedesktop.DBus.ObjectManager at `path`, over the objects below it.
  Result<Slot> add_object_manager(const std::string& path);
  // Asks the bus daemon for `name`; an error when another connection owns it.
  boost::asio::awaitable<Result<void>> request_name(const std::string& name);
  // This connection's unique name (":1.42"), once the handshake is done.
  std::string unique_name() const;

  // Runs once the connection has ended, by close() or by the other side.
  void on_disconnect(std::function<void()> handler);
  // Ends the connection: waiting calls end with kDisconnectedError.
  void close();

  // Wakes the driver after work queued outside a callback; the calls above do it.
  void wake();

 private:
  struct PendingCall;
  Bus(boost::asio::any_io_executor executor, sd_bus* bus);
  static Result<std::shared_ptr<Bus>> start(boost::asio::any_io_executor executor, sd_bus* bus);
  void pump();
  void arm();
  void ended();
  void shut();

  struct Driver;
  boost::asio::any_io_executor executor_;
  sd_bus* bus_ = nullptr;
  std::unique_ptr<Driver> driver_;
  std::vector<PendingCall*> pending_;
  std::vector<std::function<void()>> disconnect_handlers_;
  bool wake_posted_ = false;
};

}  // namespace orb::dbus
