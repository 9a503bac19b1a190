/*
 * Finds, reads and advertises to nearby Bluetooth LE peers through BlueZ over D-Bus. The
 * asynchronous methods run their work as a coroutine on the bus's executor, so the shared State
 * (scan, held devices, published objects) is used from there without a lock. open_adapter() comes
 * first, since start_scan() and publish() address the adapter it picks. Signals from BlueZ then
 * fill the held devices and call the received handler, open_device() turns a held address into a
 * device to read, and withdraw() takes everything back for stop() and the destructor.
 */
#include "discovery/ble/bluez_platform.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <map>
#include <optional>

#include "orb/dbus/properties.h"
#include "orb/mesh/discovery/ble/ble_address.h"
#include "orb/mesh/discovery/ble/identity_payload.h"
#include "orb/rt/oneshot.h"
#include "orb/rt/watch.h"

namespace orb::mesh::ble {

namespace asio = boost::asio;
using dbus::Message;
using dbus::ObjectPath;
using dbus::PropertyMap;

namespace {

// Runs `body` on the bus's strand and waits for its result. A caller cancelled meanwhile
// asks the body to stop from that strand, where the body cannot be ending at the same
// moment, and leaves without waiting for it. Cancelling straight through an awaited
// co_spawn instead can emit on a signal the finished body has already freed, and the
// freed block then turns up inside another coroutine's frame.
//
// Callers name the body and this wait before awaiting it: g++ 12 mishandles temporaries
// (executors, shared pointers, functions, braced values) inside a co_await expression.
template <class T>
asio::awaitable<T> on_bus(asio::any_io_executor bus, asio::awaitable<T> body) {
  // Shared by the completion handler and the cancelling step, so the signal lives as long as
  // either may use it. `done` is set when the body has ended and keeps a late cancel from
  // emitting.
  struct Stop {
    asio::cancellation_signal signal;
    bool done = false;
  };
  using Outcome = tl::expected<T, std::exception_ptr>;
  auto stop = std::make_shared<Stop>();
  auto channel = rt::oneshot<Outcome>();
  auto answer = std::move(channel.second);
  asio::co_spawn(bus, std::move(body),
                 asio::bind_cancellation_slot(
                     stop->signal.slot(),
                     [stop, reply = std::move(channel.first)](std::exception_ptr error, T value) mutable {
                       stop->done = true;
                       if (error) {
                         (void)reply.send(Outcome(tl::unexpect, error));
                       } else {
                         (void)reply.send(Outcome(std::move(value)));
                       }
                     }));
  // Declared outside the try block because the result is used after it. It stays empty only when
  // the wait throws, and that path rethrows.
  std::optional<tl::expected<Outcome, rt::OneshotError>> got;
  try {
    auto received = answer.recv();
    got = co_await std::move(received);
  } catch (...) {
    // The wait was given up, so the stop is posted to the bus's executor and not awaited. If the
    // body finished first, `done` is already true and nothing is emitted.
    asio::dispatch(bus, [stop] {
      if (!stop->done) stop->signal.emit(asio::cancellation_type::terminal);
    });
    throw;
  }
  // Three layers are opened in turn: the optional, then the channel's own result, then the body's
  // outcome. A channel closed without an answer becomes a runtime_error, and an exception thrown
  // by the body is thrown again here, in the caller's coroutine.
  if (!*got) throw std::runtime_error("a bus call ended without a result");
  if (!**got) std::rethrow_exception((**got).error());
  co_return std::move(***got);
}

// on_bus() passes its result on as a value, which void cannot be, so a body without a result is
// wrapped to give an empty one.
asio::awaitable<std::monostate> as_value(asio::awaitable<void> body) {
  co_await std::move(body);
  co_return std::monostate{};
}

// Runs `body` on the bus's strand, both named before the wait.
template <class T>
asio::awaitable<T> run_on_bus(const std::shared_ptr<dbus::Bus>& bus, asio::awaitable<T> body) {
  asio::any_io_executor executor = bus->executor();
  auto wait = on_bus(std::move(executor), std::move(body));
  co_return co_await std::move(wait);
}

constexpr const char* kBluez = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";

// The characteristic lies below the service and the service below the root, since the object
// manager at the root lists what is beneath it. The advertisement sits outside that tree because
// it is registered by a call of its own.
constexpr const char* kApplicationRoot = "/org/veltrino/gatt";
constexpr const char* kServicePath = "/org/veltrino/gatt/service0";
constexpr const char* kCharacteristicPath = "/org/veltrino/gatt/service0/char0";
constexpr const char* kAdvertisementPath = "/org/veltrino/advertisement0";

// Withdrawing and disconnecting never hold a stop up for long.
constexpr auto kReleaseCallTimeout = std::chrono::seconds(2);

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool lists_service(const std::vector<std::string>& uuids) {
  return std::any_of(uuids.begin(), uuids.end(), [](const std::string& uuid) { return lower(uuid) == kBleServiceUuid; });
}

// True for a strict descendant only. With the parent "/org/bluez/hci0", "/org/bluez/hci0/dev_X"
// passes, while "/org/bluez/hci01/dev_X" fails because the character after the prefix is '1' and
// not '/'. The parent itself and the parent with a bare trailing slash fail on length.
bool below(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 1 && path.substr(0, parent.size()) == parent && path[parent.size()] == '/';
}

// "…/dev_AA_BB_CC_DD_EE_FF" → the address it names.
std::optional<BleAddress> address_from_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  // A name shorter than four characters just compares unequal here. After the prefix,
  // "AA_BB_CC_DD_EE_FF" becomes colon-separated text of 17 characters, and ble_address_parse()
  // refuses whatever does not have that form.
  if (name.substr(0, 4) != "dev_") return std::nullopt;
  std::string text(name.substr(4));
  std::replace(text.begin(), text.end(), '_', ':');
  return ble_address_parse(text);
}

// The Address property decides when it is there, even if it does not parse: the path is not tried
// then. A change signal carries only the properties that changed, so there the address usually
// comes from the path.
std::optional<BleAddress> device_address(std::string_view path, const PropertyMap& device) {
  if (auto text = dbus::property<std::string>(device, "Address")) return ble_address_parse(*text);
  return address_from_path(path);
}

// Gives sd-bus the result its property getters expect: negative for a failure, otherwise success.
// The cause of a failed append is reduced to -EINVAL.
int append(sd_bus_message* reply, const dbus::Value& value) {
  return dbus::append_value(Message::share(reply), value) ? 1 : -EINVAL;
}

}  // namespace

// All that the platform keeps, held by shared pointer so that coroutines on the bus can finish
// with it after the platform object is gone. The signal matches and published objects call back
// through a raw pointer to it, so their slots are kept inside it. Members are destroyed in reverse
// order, so those slots go before the handlers and the bus.
struct BluezPlatform::State {
  std::shared_ptr<dbus::Bus> bus;
  std::shared_ptr<rt::Clock> clock;
  // Object path of the chosen adapter, empty until open_adapter() has succeeded. Scanning,
  // publishing and the path checks on signals depend on it.
  std::string adapter;
  std::string bluez_owner;  // the unique name serving org.bluez

  ScanHandlers handlers;
  // True from a confirmed StartDiscovery until withdraw(). A stop reported by BlueZ leaves it
  // true, so the withdrawal still sends StopDiscovery.
  bool scanning = false;
  bool stop_reported = false;
  std::map<std::string, BleAddress> held;  // Device1 path → address, listing our service
  std::vector<dbus::Slot> matches;
  // Shared with the re-report task, which must still find it once this state is gone.
  std::shared_ptr<asio::cancellation_signal> re_report_stop = std::make_shared<asio::cancellation_signal>();

  // The bytes that read_value() serves to peers, set by publish() before the objects that serve
  // them are added.
  std::vector<std::uint8_t> record;
  std::vector<dbus::Slot> objects;
  bool application_registered = false;
  bool advertisement_registered = false;
  // Counts the withdrawals: a registration whose reply comes after one took place
  // undoes itself, since the withdrawal could not know of it.
  std::uint64_t withdrawals = 0;

  // Ends the re-report task during its sleep. Without this it would notice that the state is gone
  // only at its next wake.
  ~State() { re_report_stop->emit(asio::cancellation_type::terminal); }

  // Several signals can tell of the same end, such as Powered and Discovering turning false and
  // the adapter being removed. The first one calls the handler and later ones are dropped until
  // start_scan() clears the flag. Before a scan is confirmed and after a withdrawal nothing is
  // reported.
  void report_stopped() {
    if (!scanning || stop_reported) return;
    stop_reported = true;
    if (handlers.stopped) handlers.stopped();
  }

  // Stored before the handler runs, so that a resolve started from the handler finds the device in
  // open_device(). A path seen again just gets its address replaced.
  void heard(const std::string& path, BleAddress address) {
    held[path] = address;
    if (handlers.received) handlers.received(address);
  }

  void on_interfaces_added(const Message& message) {
    // Signals carry the sender's unique name, never "org.bluez", and the match rule does not limit
    // the sender. Comparing with the owner noted by open_adapter() drops signals sent by other
    // programs on the bus.
    if (message.sender() != bluez_owner) return;
    auto path = dbus::read_text(message);
    if (!path || !below(*path, adapter)) return;
    auto interfaces = dbus::read_interfaces(message);
    if (!interfaces) return;
    const auto device = interfaces->find(kDevice);
    if (device == interfaces->end()) return;
    const auto uuids = dbus::property<std::vector<std::string>>(device->second, "UUIDs");
    // A device may appear before its services are known. It is passed over here and picked up by
    // on_properties_changed() once a change brings a UUID list with our service.
    if (!uuids || !lists_service(*uuids)) return;
    if (auto address = device_address(*path, device->second)) heard(*path, *address);
  }

  void on_interfaces_removed(const Message& message) {
    if (message.sender() != bluez_owner) return;
    auto path = dbus::read_text(message);
    if (!path) return;
    auto listed = dbus::read_texts(message);
    if (!listed) return;
    const auto& removed = *listed;
    // Losing the adapter ends the scan as a whole, so it is reported and the held devices are left
    // for withdraw() to clear.
    if (*path == adapter && std::find(removed.begin(), removed.end(), kAdapter) != removed.end()) {
      report_stopped();
      return;
    }
    // Only the loss of Device1 itself forgets the device. When other interfaces on the same path
    // go, it stays held and can still be opened.
    if (std::find(removed.begin(), removed.end(), kDevice) != removed.end()) held.erase(*path);
  }

  void on_properties_changed(const Message& message) {
    if (message.sender() != bluez_owner) return;
    const std::string path(message.path());
    auto interface = dbus::read_text(message);
    if (!interface) return;
    auto changed = dbus::read_properties(message);
    if (!changed) return;
    if (*interface == kAdapter && path == adapter) {
      // The comparison with false holds only when the property is in this change and is false. A
      // change that does not mention Powered or Discovering gives an empty optional, which is not
      // equal to false, so it does not end the scan.
      if (dbus::property<bool>(*changed, "Powered") == false || dbus::property<bool>(*changed, "Discovering") == false) {
        report_stopped();
      }
      return;
    }
    if (*interface != kDevice || !below(path, adapter)) return;
    // For a held device any Device1 change counts as hearing it, whichever property it was. The
    // service list is not asked for again, because a change signal leaves out properties that
    // stayed the same.
    if (const auto known = held.find(path); known != held.end()) {
      if (handlers.received) handlers.received(known->second);
      return;
    }
    const auto uuids = dbus::property<std::vector<std::string>>(*changed, "UUIDs");
    if (!uuids || !lists_service(*uuids)) return;
    if (auto address = device_address(path, *changed)) heard(path, *address);
  }

  // Any change of owner counts, whether BlueZ went away or another process took the name. Either
  // way the noted unique name is out of date and the scan belonged to the old owner. The sender is
  // not checked against bluez_owner because this signal comes from the bus daemon, which the match
  // rule names.
  void on_name_owner_changed(const Message& message) {
    auto name = dbus::read_text(message);
    if (name && *name == kBluez) report_stopped();
  }

  // Everything by value: callers start the call as a named local and then await it.
  using Arguments = std::function<dbus::Result<void>(const Message&)>;
  // Builds a call to BlueZ, lets `arguments` append the body and waits for the reply. A failure to
  // create or fill the message is answered like a failed call, with nothing sent. An empty
  // function means a call without arguments.
  asio::awaitable<dbus::Result<Message>> call(std::string path, const char* interface, const char* member,
                                              Arguments arguments,
                                              std::chrono::microseconds timeout = std::chrono::seconds(25)) {
    auto message = bus->method_call(kBluez, path, interface, member);
    if (!message) co_return tl::unexpected(message.error());
    if (arguments) {
      if (auto appended = arguments(*message); !appended) co_return tl::unexpected(appended.error());
    }
    auto sent = bus->call(std::move(*message), timeout);
    co_return co_await std::move(sent);
  }

  asio::awaitable<dbus::Result<Message>> call(std::string path, const char* interface, const char* member,
                                              std::chrono::microseconds timeout = std::chrono::seconds(25)) {
    auto sent = call(std::move(path), interface, member, Arguments(), timeout);
    co_return co_await std::move(sent);
  }

  // The function keeps the pointer and not a copy of the text, so `path` must outlive the call.
  // The constants passed here do.
  static Arguments path_argument(const char* path) {
    return [path](const Message& message) -> dbus::Result<void> {
      if (const int r = sd_bus_message_append(message.get(), "o", path); r < 0) {
        return tl::unexpected(dbus::errno_error(r, "append path"));
      }
      return {};
    };
  }

  asio::awaitable<void> withdraw() {
    // Counted before the first wait, so a publish() suspended in a registration sees the change
    // when it resumes.
    ++withdrawals;
    re_report_stop->emit(asio::cancellation_type::terminal);
    // The scan is marked as over, and its matches dropped, before StopDiscovery is sent. Otherwise
    // the Discovering change that this call causes could be reported as an unexpected stop. With
    // `scanning` false, a second withdrawal does not send the call again.
    const bool was_scanning = scanning;
    scanning = false;
    matches.clear();
    held.clear();
    if (was_scanning) {
      auto stopping = call(adapter, kAdapter, "StopDiscovery", kReleaseCallTimeout);
      (void)co_await std::move(stopping);
    }
    auto unregistering = unregister();
    co_await std::move(unregistering);
    // Dropped last, so the objects are still served while BlueZ is being asked to let go of them.
    // Failed calls are ignored, and with at most three calls of 2 seconds each the withdrawal
    // waits about 6 seconds at worst.
    objects.clear();
  }

  // Takes back the advertisement and the application, whichever is registered.
  asio::awaitable<void> unregister() {
    // The flag is cleared before the wait, so another withdrawal running in the meantime does not
    // ask for the same thing twice.
    if (std::exchange(advertisement_registered, false)) {
      auto unregistering = call(adapter, kAdvertisingManager, "UnregisterAdvertisement",
                                path_argument(kAdvertisementPath), kReleaseCallTimeout);
      (void)co_await std::move(unregistering);
    }
    if (std::exchange(application_registered, false)) {
      auto unregistering = call(adapter, kGattManager, "UnregisterApplication", path_argument(kApplicationRoot),
                                kReleaseCallTimeout);
      (void)co_await std::move(unregistering);
    }
  }
};

namespace {

using State = BluezPlatform::State;

// ---- the published objects ----

int service_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  // The vtable sends two properties here, so whatever is not UUID is Primary, which is true.
  if (std::string_view(property) == "UUID") return append(reply, std::string(kBleServiceUuid));
  return append(reply, true);
}

int characteristic_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                            sd_bus_error*) {
  const std::string_view name(property);
  if (name == "UUID") return append(reply, std::string(kBleIdentityCharUuid));
  // Sent as an object path and not as a string, because the vtable declares the type "o". The last
  // case below is Flags, which offers reading and nothing else.
  if (name == "Service") return append(reply, ObjectPath{kServicePath});
  return append(reply, std::vector<std::string>{"read"});
}

// The record outgrows one ATT read, so a reader asks again from an offset.
int read_value(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  const auto& record = static_cast<State*>(userdata)->record;
  auto options = dbus::read_properties(Message::share(call));
  // A missing offset, or options that cannot be read, mean a read from the start.
  const std::size_t offset = options ? dbus::property<std::uint16_t>(*options, "offset").value_or(0) : 0;
  // An offset equal to the size is allowed and gives an empty array, which tells the reader it has
  // everything. For a record of 100 bytes, offset 22 returns 78 bytes, offset 100 returns none and
  // offset 101 is refused.
  if (offset > record.size()) return sd_bus_error_set(error, "org.bluez.Error.InvalidOffset", "Invalid offset");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  // Takes over the reference that the new reply came with, so each return below releases it.
  auto owned = Message::adopt(reply);
  r = sd_bus_message_append_array(reply, 'y', record.data() + offset, record.size() - offset);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  // The reply has been sent here by hand, so a positive value tells sd-bus that the call is
  // handled. A negative one makes it answer with an error.
  return r < 0 ? r : 1;
}

int advertisement_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
  const std::string_view name(property);
  if (name == "Type") return append(reply, std::string("peripheral"));
  if (name == "ServiceUUIDs") return append(reply, std::vector<std::string>{std::string(kBleServiceUuid)});
  // What is left is Discoverable, which is true.
  return append(reply, true);
}

// BlueZ calls this when it has dropped the advertisement by itself. Clearing the flag keeps
// unregister() from asking for it again; the GATT application stays registered.
int release_advertisement(sd_bus_message* call, void* userdata, sd_bus_error*) {
  static_cast<State*>(userdata)->advertisement_registered = false;
  return sd_bus_reply_method_return(call, "");
}

// sd-bus keeps a pointer to each of these tables while the object is published, so they must be
// static. The properties are marked constant because their values do not change during that time.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", service_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", service_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kCharacteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", read_value, 0),
    SD_BUS_PROPERTY("UUID", "s", characteristic_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", characteristic_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", characteristic_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kAdvertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Release", "", "", release_advertisement, 0),
    SD_BUS_PROPERTY("Type", "s", advertisement_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", advertisement_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Discoverable", "b", advertisement_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Both registration calls take an object path and a dictionary of options. The empty dictionary
// must still be appended, or the message would not have the signature BlueZ expects.
dbus::Result<void> append_path_and_no_options(const Message& message, const char* path) {
  if (const int r = sd_bus_message_append(message.get(), "o", path); r < 0) {
    return tl::unexpected(dbus::errno_error(r, "append path"));
  }
  return dbus::append_properties(message, {});
}

asio::awaitable<void> re_report(std::weak_ptr<State> weak, std::shared_ptr<rt::Clock> clock,
                                std::shared_ptr<asio::cancellation_signal> /*kept alive*/) {
  for (;;) {
    co_await clock->sleep_for(kBluezReReportPeriod);
    // The state is held for one round only and released before the next sleep, so this task does
    // not keep a dropped platform alive. It ends when the state is gone or the scan is over.
    auto state = weak.lock();
    if (!state || !state->scanning) co_return;
    // The addresses are copied first, so the loop that calls the handler does not depend on `held`
    // staying unchanged. Reporting them each period keeps a device that BlueZ still holds from
    // looking silent when no signal comes for it.
    std::vector<BleAddress> addresses;
    for (const auto& entry : state->held) addresses.push_back(entry.second);
    for (const BleAddress address : addresses) {
      if (state->handlers.received) state->handlers.received(address);
    }
  }
}

// ---- reading a peer ----

class BluezDevice final : public BleDevice {
 public:
  // Creating a device sends nothing: the link is opened by read_identity() and closed by close().
  // It holds the bus and a copy of the path, not the platform's State, so a withdrawal does not
  // invalidate it.
  BluezDevice(std::shared_ptr<dbus::Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

  // The body uses this device's members on the bus's executor, so the device must stay alive until
  // the body has ended.
  asio::awaitable<IdentityRead> read_identity() override {
    auto body = read();
    auto wait = run_on_bus(bus_, std::move(body));
    co_return co_await std::move(wait);
  }

  asio::awaitable<void> close() override {
    auto body = as_value(disconnect());
    auto wait = run_on_bus(bus_, std::move(body));
    (void)co_await std::move(wait);
  }

 private:
  // By value, started as a named local and then awaited (see on_bus).
  asio::awaitable<dbus::Result<Message>> call(std::string path, const char* interface, const char* member,
                                              std::function<int(sd_bus_message*)> arguments,
                                              std::chrono::microseconds timeout = std::chrono::seconds(25)) {
    auto message = bus_->method_call(kBluez, path, interface, member);
    if (!message) co_return tl::unexpected(message.error());
    if (arguments) {
      if (const int r = arguments(message->get()); r < 0) co_return tl::unexpected(dbus::errno_error(r, member));
    }
    auto sent = bus_->call(std::move(*message), timeout);
    co_return co_await std::move(sent);
  }

  // Connects, waits for the services, finds our service and its characteristic among BlueZ's
  // objects and reads the value. A failed step ends it as Failed with the step's name, and a peer
  // without the service or characteristic gives Nothing. The wait for the services has no limit of
  // its own, so the caller must set one. The link is left open on every path, so close() has to
  // follow.
  asio::awaitable<IdentityRead> read() {
    // Watched before Connect, so that a resolution reported at once is not missed.
    auto resolved = std::make_shared<rt::WatchSender<bool>>(false);
    auto resolved_seen = resolved->subscribe();
    auto match = bus_->add_match(
        fmt::format("type='signal',interface='{}',member='PropertiesChanged',path='{}'", kProperties, path_),
        [resolved](const Message& message) {
          auto interface = dbus::read_text(message);
          if (!interface || *interface != kDevice) return;
          auto changed = dbus::read_properties(message);
          if (changed && dbus::property<bool>(*changed, "ServicesResolved") == true) resolved->send(true);
        });
    if (!match) co_return resolve_read::Failed{"watch device: " + match.error().display()};
    auto connecting = call(path_, kDevice, "Connect", nullptr);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return resolve_read::Failed{"Connect: " + connected.error().display()};
    // The watch sees changes only. If the services were resolved before it was added, no signal
    // would follow and the wait would not end, so the present value is asked for as well.
    auto asking = call(path_, kProperties, "Get", [](sd_bus_message* m) {
      return sd_bus_message_append(m, "ss", kDevice, "ServicesResolved");
    });
    auto current = co_await std::move(asking);
    if (!current) co_return resolve_read::Failed{"ServicesResolved: " + current.error().display()};
    auto value = dbus::read_variant(*current);
    // True only if the reply could be read, held a value of a known type, and that value is a bool
    // that is true. In all other cases the code waits for the signal.
    const bool already = value && *value && std::get_if<bool>(&**value) && std::get<bool>(**value);
    while (!already && !resolved_seen.value()) {
      auto next = resolved_seen.changed();
      if (!co_await std::move(next)) break;
    }

    // Listed only after the services are resolved, since BlueZ adds the objects for a peer's
    // services as it discovers them. An earlier listing could lack them and give Nothing by
    // mistake.
    auto listing = call("/", kObjectManager, "GetManagedObjects", nullptr);
    auto listed = co_await std::move(listing);
    if (!listed) co_return resolve_read::Failed{"GetManagedObjects: " + listed.error().display()};
    auto objects = dbus::read_objects(*listed);
    if (!objects) co_return resolve_read::Failed{"GetManagedObjects: " + objects.error().display()};
    std::optional<std::string> service;
    for (const auto& [path, interfaces] : *objects) {
      const auto found = interfaces.find(kGattService);
      // The path check matters because the listing covers all devices and another peer may offer
      // the same service. A missing UUID becomes empty text and does not match.
      if (found != interfaces.end() && below(path, path_) &&
          lower(dbus::property<std::string>(found->second, "UUID").value_or("")) == kBleServiceUuid) {
        service = path;
        break;
      }
    }
    if (!service) co_return resolve_read::Nothing{};
    std::optional<std::string> characteristic;
    for (const auto& [path, interfaces] : *objects) {
      const auto found = interfaces.find(kGattCharacteristic);
      // Searched below the service just found, so a characteristic with the same UUID in another
      // service is not taken.
      if (found != interfaces.end() && below(path, *service) &&
          lower(dbus::property<std::string>(found->second, "UUID").value_or("")) == kBleIdentityCharUuid) {
        characteristic = path;
        break;
      }
    }
    if (!characteristic) co_return resolve_read::Nothing{};

    // ReadValue needs an options dictionary even when there are none. Without an offset the read
    // starts at the beginning of the value.
    auto reading = call(*characteristic, kGattCharacteristic, "ReadValue", [](sd_bus_message* m) {
      auto appended = dbus::append_properties(Message::share(m), {});
      return appended ? 0 : -EINVAL;
    });
    auto read = co_await std::move(reading);
    if (!read) co_return resolve_read::Failed{"ReadValue: " + read.error().display()};
    const void* data = nullptr;
    std::size_t size = 0;
    if (const int r = sd_bus_message_read_array(read->get(), 'y', &data, &size); r < 0) {
      co_return resolve_read::Failed{"ReadValue: " + dbus::errno_error(r, "read value").display()};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The array points into the reply's own memory, so the bytes are copied out before the reply
    // is released. Their content is not checked here.
    co_return resolve_read::Bytes{std::vector<std::uint8_t>(bytes, bytes + size)};
  }

  asio::awaitable<void> disconnect() {
    // Also after a Connect that never answered: the stack may still be connecting.
    auto disconnecting = call(path_, kDevice, "Disconnect", nullptr, kReleaseCallTimeout);
    (void)co_await std::move(disconnecting);
  }

  std::shared_ptr<dbus::Bus> bus_;
  std::string path_;
};

}  // namespace

// Only fills in the state. Nothing goes out on the bus before open_adapter().
BluezPlatform::BluezPlatform(std::shared_ptr<dbus::Bus> bus, std::shared_ptr<rt::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->bus = std::move(bus);
  state_->clock = std::move(clock);
}

BluezPlatform::~BluezPlatform() {
  // Withdrawn on the bus's executor, where the state's slots must also be released.
  auto executor = state_->bus->executor();
  // The state is a parameter and not a capture: parameters move into the coroutine's frame, while
  // captures stay in the lambda object, which is gone when the destructor returns. The other
  // coroutine lambdas here pass their state in the same way.
  auto body = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
    auto withdrawing = state->withdraw();
    co_await std::move(withdrawing);
    state.reset();
  };
  // The destructor does not wait for this. The withdrawal takes place only if the executor keeps
  // running afterwards.
  asio::co_spawn(executor, body(std::move(state_)), asio::detached);
}

asio::awaitable<tl::expected<AdapterAbilities, DiscoveryError>> BluezPlatform::open_adapter() {
  auto body = [](std::shared_ptr<State> state) -> asio::awaitable<tl::expected<AdapterAbilities, DiscoveryError>> {
    auto no_adapter = [](const std::string& why) {
      return tl::unexpected(DiscoveryError::bluetooth("no Bluetooth adapter: " + why));
    };
    // One listing answers all that is needed: the adapter, what it can do, and the devices BlueZ
    // already holds.
    auto listing = state->call("/", kObjectManager, "GetManagedObjects");
    auto reply = co_await std::move(listing);
    if (!reply) co_return no_adapter(reply.error().display());
    // The call went to the name "org.bluez", but the reply carries the unique name of its owner.
    // The signal handlers compare senders with it.
    const std::string owner(reply->sender());
    auto objects = dbus::read_objects(*reply);
    if (!objects) co_return no_adapter(objects.error().display());
    // The first object with an Adapter1 interface is taken; further adapters are not considered.
    const auto adapter = std::find_if(objects->begin(), objects->end(),
                                      [](const auto& object) { return object.second.count(kAdapter) > 0; });
    if (adapter == objects->end()) co_return no_adapter("org.bluez lists no adapter");
    if (!adapter->second.count(kGattManager)) {
      co_return tl::unexpected(DiscoveryError::bluetooth("adapter has no LE support"));
    }
    state->adapter = adapter->first;
    state->bluez_owner = owner;
    AdapterAbilities abilities;
    // Roles is asked first. If it is missing or does not list "peripheral", an advertising manager
    // with room for at least one instance is enough: no Roles and SupportedInstances 5 gives true,
    // while no Roles and no such property gives false.
    const auto roles = dbus::property<std::vector<std::string>>(adapter->second.at(kAdapter), "Roles");
    abilities.peripheral = roles && std::find(roles->begin(), roles->end(), "peripheral") != roles->end();
    if (!abilities.peripheral) {
      const auto manager = adapter->second.find(kAdvertisingManager);
      abilities.peripheral = manager != adapter->second.end() &&
                             dbus::property<std::uint8_t>(manager->second, "SupportedInstances").value_or(0) > 0;
    }
    // Devices BlueZ already holds count as heard once scanning starts.
    state->held.clear();
    for (const auto& [path, interfaces] : *objects) {
      const auto device = interfaces.find(kDevice);
      if (device == interfaces.end() || !below(path, state->adapter)) continue;
      const auto uuids = dbus::property<std::vector<std::string>>(device->second, "UUIDs");
      if (!uuids || !lists_service(*uuids)) continue;
      // Only noted here, without calling a handler, as none is set before start_scan(). That
      // method reports these devices once the scan runs.
      if (auto address = device_address(path, device->second)) state->held[path] = *address;
    }
    co_return abilities;
  };
  auto task = body(state_);
  auto wait = run_on_bus(state_->bus, std::move(task));
  co_return co_await std::move(wait);
}

// Needs the adapter path from open_adapter(). The order is filter, handlers, signal matches,
// StartDiscovery, and then the devices already held, so a signal that comes as soon as discovery
// runs finds its handler in place.
asio::awaitable<tl::expected<void, DiscoveryError>> BluezPlatform::start_scan(ScanHandlers handlers) {
  auto body = [](std::shared_ptr<State> state,
                 ScanHandlers handlers) -> asio::awaitable<tl::expected<void, DiscoveryError>> {
    auto fail = [](const char* step, const dbus::Error& error) {
      return tl::unexpected(DiscoveryError::bluetooth(fmt::format("{}: {}", step, error.display())));
    };
    State* raw = state.get();
    // Limits the scan to LE devices that offer our service. DuplicateData asks BlueZ to signal
    // repeated advertising data too, which is what keeps a held device heard.
    State::Arguments filter_arguments = [](const Message& message) {
      return dbus::append_properties(message, {{"UUIDs", std::vector<std::string>{std::string(kBleServiceUuid)}},
                                               {"Transport", std::string("le")},
                                               {"DuplicateData", true}});
    };
    auto filtering = state->call(state->adapter, kAdapter, "SetDiscoveryFilter", std::move(filter_arguments));
    auto filter = co_await std::move(filtering);
    if (!filter) co_return fail("set scan filter", filter.error());

    state->handlers = std::move(handlers);
    state->stop_reported = false;
    // Drops the matches of an earlier scan, so that one signal is not handled twice.
    state->matches.clear();
    // PropertiesChanged is sent from the changed object's own path, so the rule can limit it to
    // the adapter's subtree. The other two signals come from the object manager and name the
    // object in their body, so their handlers check that path themselves.
    const std::vector<std::pair<std::string, void (State::*)(const Message&)>> received = {
        {fmt::format("type='signal',interface='{}',member='InterfacesAdded'", kObjectManager),
         &State::on_interfaces_added},
        {fmt::format("type='signal',interface='{}',member='InterfacesRemoved'", kObjectManager),
         &State::on_interfaces_removed},
        {fmt::format("type='signal',interface='{}',member='PropertiesChanged',path_namespace='{}'", kProperties,
                     state->adapter),
         &State::on_properties_changed},
    };
    for (const auto& [rule, handler] : received) {
      // The callback takes a raw pointer because its slot is stored in the state: a shared pointer
      // would form a cycle and the state would never be freed. The slot goes with the state, so
      // the pointer stays valid while the match exists.
      auto slot = state->bus->add_match(rule, [raw, member = handler](const Message& message) { (raw->*member)(message); });
      if (!slot) co_return fail("register Received", slot.error());
      state->matches.push_back(std::move(*slot));
    }
    auto owner_changed = state->bus->add_match(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
        "arg0='org.bluez'",
        [raw](const Message& message) { raw->on_name_owner_changed(message); });
    if (!owner_changed) co_return fail("register Stopped", owner_changed.error());
    state->matches.push_back(std::move(*owner_changed));
    // This callback is given to the bus and is not dropped with the matches, so it may outlive the
    // state and holds it weakly. A shared pointer would also form a cycle through the state's own
    // bus.
    state->bus->on_disconnect([weak = std::weak_ptr<State>(state)] {
      if (auto alive = weak.lock()) alive->report_stopped();
    });

    auto starting = state->call(state->adapter, kAdapter, "StartDiscovery");
    auto started = co_await std::move(starting);
    if (!started) {
      state->matches.clear();
      co_return fail("watcher start", started.error());
    }
    // Set only once BlueZ has confirmed the scan. A failed start therefore leaves nothing for
    // withdraw() to stop and is told by the returned error alone.
    state->scanning = true;
    // Devices BlueZ knew before the scan may cause no InterfacesAdded, so they are reported here.
    // One that was heard while StartDiscovery was pending is already in `held` and is reported a
    // second time.
    std::vector<BleAddress> held;
    for (const auto& entry : state->held) held.push_back(entry.second);
    for (const BleAddress address : held) state->handlers.received(address);
    // Each scan gets a signal of its own, stored in the state for withdraw() and passed to the
    // task, whose cancellation slot belongs to it.
    auto stop_signal = std::make_shared<asio::cancellation_signal>();
    state->re_report_stop = stop_signal;
    // The state turns into a weak pointer in this call, so the task does not own it.
    asio::co_spawn(state->bus->executor(), re_report(state, state->clock, stop_signal),
                   asio::bind_cancellation_slot(stop_signal->slot(), asio::detached));
    co_return tl::expected<void, DiscoveryError>{};
  };
  auto task = body(state_, std::move(handlers));
  auto wait = run_on_bus(state_->bus, std::move(task));
  co_return co_await std::move(wait);
}

// Serves the record, then registers the GATT application and after it the advertisement. It needs
// the adapter from open_adapter(). When a step fails, what was registered is taken back and the
// objects are dropped, so an error leaves nothing published.
asio::awaitable<tl::expected<void, std::string>> BluezPlatform::publish(std::vector<std::uint8_t> record) {
  auto body = [](std::shared_ptr<State> state,
                 std::vector<std::uint8_t> record) -> asio::awaitable<tl::expected<void, std::string>> {
    state->record = std::move(record);
    // Compared after each registration. If this is 0 and stop() runs while RegisterApplication is
    // pending, the counter is 1 when the reply comes, and the registration is undone.
    const std::uint64_t withdrawals = state->withdrawals;
    auto release = [&](std::string why) {
      state->objects.clear();
      return tl::unexpected(std::move(why));
    };
    // BlueZ asks this object manager for the service and characteristic when the application is
    // registered, so it and the objects must be in place before that call.
    auto manager = state->bus->add_object_manager(kApplicationRoot);
    if (!manager) co_return release(manager.error().display());
    state->objects.push_back(std::move(*manager));
    const std::tuple<const char*, const char*, const sd_bus_vtable*> objects[] = {
        {kServicePath, kGattService, kServiceVtable},
        {kCharacteristicPath, kGattCharacteristic, kCharacteristicVtable},
        {kAdvertisementPath, kAdvertisement, kAdvertisementVtable},
    };
    for (const auto& [path, interface, vtable] : objects) {
      // The raw state pointer comes back as `userdata` in read_value() and
      // release_advertisement(). It stays valid because the slot is stored in that same state.
      auto slot = state->bus->add_object(path, interface, vtable, state.get());
      if (!slot) co_return release(slot.error().display());
      state->objects.push_back(std::move(*slot));
    }
    State::Arguments application_arguments = [](const Message& m) {
      return append_path_and_no_options(m, kApplicationRoot);
    };
    // Each registration counts as made from the moment it is asked for: a publish
    // cancelled before the answer leaves to the withdrawal what BlueZ may have taken.
    state->application_registered = true;
    auto registering = state->call(state->adapter, kGattManager, "RegisterApplication",
                                   std::move(application_arguments));
    auto application = co_await std::move(registering);
    // A refusal means BlueZ holds nothing, so the flag goes back and no withdrawal asks for it.
    if (!application) {
      state->application_registered = false;
      co_return release("RegisterApplication: " + application.error().display());
    }
    // A withdrawal while a registration was on its way may have asked BlueZ before
    // BlueZ had it: what the answer confirms is taken back again.
    const std::string withdrawn = "withdrawn while registering";
    if (state->withdrawals != withdrawals) {
      // The withdrawal has already cleared this flag. It is set again because unregister() sends
      // the call only when the flag is true.
      state->application_registered = true;
      auto unregistering = state->unregister();
      co_await std::move(unregistering);
      co_return release(withdrawn);
    }
    State::Arguments advertisement_arguments = [](const Message& m) {
      return append_path_and_no_options(m, kAdvertisementPath);
    };
    state->advertisement_registered = true;
    auto advertising = state->call(state->adapter, kAdvertisingManager, "RegisterAdvertisement",
                                   std::move(advertisement_arguments));
    auto advertisement = co_await std::move(advertising);
    if (!advertisement) {
      // With this flag false, unregister() takes back just the application, which was registered
      // before and is of no use without the advertisement.
      state->advertisement_registered = false;
      auto unregistering = state->unregister();
      co_await std::move(unregistering);
      co_return release("RegisterAdvertisement: " + advertisement.error().display());
    }
    if (state->withdrawals != withdrawals) {
      // Only the advertisement is marked again. The application was already confirmed when the
      // withdrawal came, so the withdrawal's own request has covered it, and unregister() sends
      // one call here.
      state->advertisement_registered = true;
      auto unregistering = state->unregister();
      co_await std::move(unregistering);
      co_return release(withdrawn);
    }
    co_return tl::expected<void, std::string>{};
  };
  auto task = body(state_, std::move(record));
  auto wait = run_on_bus(state_->bus, std::move(task));
  co_return co_await std::move(wait);
}

// Waits until the withdrawal is done, unlike the destructor. A repeated stop finds the flags
// cleared and sends nothing more to BlueZ.
asio::awaitable<void> BluezPlatform::stop() {
  auto body = [](std::shared_ptr<State> state) -> asio::awaitable<void> {
    auto withdrawing = state->withdraw();
    co_await std::move(withdrawing);
  };
  auto task = as_value(body(state_));
  auto wait = run_on_bus(state_->bus, std::move(task));
  (void)co_await std::move(wait);
}

// Looks the address up among the held devices without asking BlueZ, so it fails for a device that
// was removed and for any device after a withdrawal. The map is keyed by path, so finding an
// address means going through the entries.
asio::awaitable<tl::expected<std::unique_ptr<BleDevice>, std::string>> BluezPlatform::open_device(
    BleAddress address) {
  auto body = [](std::shared_ptr<State> state,
                 BleAddress address) -> asio::awaitable<tl::expected<std::unique_ptr<BleDevice>, std::string>> {
    for (const auto& [path, held] : state->held) {
      if (held == address) co_return std::make_unique<BluezDevice>(state->bus, path);
    }
    co_return tl::unexpected("BlueZ holds no device " + ble_address_text(address));
  };
  auto task = body(state_, address);
  auto wait = run_on_bus(state_->bus, std::move(task));
  co_return co_await std::move(wait);
}

}  // namespace orb::mesh::ble
