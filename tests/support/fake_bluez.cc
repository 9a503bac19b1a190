/*
 * Serves the BlueZ adapter, advertising and GATT interfaces on a private bus per machine, and
 * links the machines through shared memory instead of a radio. Each machine runs its own thread
 * and io_context, where the bus handlers, the coroutines and a repeating tick take turns. A
 * program registers its application and advertisement, which are read back from it into the
 * machine's record; the tick of a discovering machine looks at the other machines' records and
 * turns matches into Device1 objects. Connecting mirrors the remote application's objects, and a
 * ReadValue on one travels to the owner's thread and on to the program that registered it. What
 * other threads read is under a mutex; the rest belongs to the machine's thread.
 */
#include "support/fake_bluez.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "orb/dbus/bus.h"
#include "support/private_bus.h"

namespace orb::test {

namespace asio = boost::asio;
using dbus::Message;
using dbus::ObjectMap;
using dbus::ObjectPath;
using dbus::PropertyMap;
using dbus::Value;

namespace {

constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kGattService = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic = "org.bluez.GattCharacteristic1";
// What one ATT read carries at the smallest MTU.
constexpr std::size_t kAttPiece = 22;
constexpr std::size_t kAttMaxValue = 512;
// The pause between two ticks, so a new advertisement takes about this long to be noticed, and a
// device's expiry is checked no more finely than this.
constexpr auto kRadioTick = std::chrono::milliseconds(50);

// Colons are not allowed in a D-Bus object path, so 02:00:00:00:00:01 becomes
// /org/bluez/hci0/dev_02_00_00_00_00_01.
std::string device_path(const std::string& address) {
  std::string path = std::string(kAdapterPath) + "/dev_" + address;
  std::replace(path.begin(), path.end(), ':', '_');
  return path;
}

// The result is what an sd-bus property getter must return: negative makes sd-bus answer with an
// error. The type of the value has to match the signature the vtable declares for the property.
int answer_value(sd_bus_message* reply, const Value& value) {
  auto appended = dbus::append_value(Message::share(reply), value);
  return appended ? 1 : -EINVAL;
}

// sd_bus_error_set returns a negative number, and a handler that passes it on makes sd-bus send
// this error as the reply.
int fail_with(sd_bus_error* error, const char* message) {
  return sd_bus_error_set(error, "org.bluez.Error.Failed", message);
}

}  // namespace

// What all machines of one air share. The list holds weak pointers, so the air does not keep a
// machine alive; an entry whose machine has gone stays in the list and simply fails to lock. The
// mutex guards both the list and the address counter.
struct FakeAir::State {
  std::mutex mutex;
  std::vector<std::weak_ptr<FakeBluez::Machine>> machines;
  int next_address = 1;
};

// A GATT object of a remote machine's application as one machine's device shows it.
struct FakeDevice;
// The bus gets the address of this object as userdata, so it must not move while its slot is held;
// that is why devices keep it behind a unique_ptr. The slot is declared last and so is destroyed
// first, before the properties that the getter reads.
struct MirroredObject {
  FakeDevice* device = nullptr;
  std::string path;
  std::string interface;
  PropertyMap properties;
  std::string remote_path;  // characteristics: where the owner serves it
  dbus::Slot slot;
};

// Another machine as this one sees it. The remote is held weakly, since it may go at any time. The
// UUIDs are those of the first time it was heard; later ticks refresh last_heard alone. As with
// the mirrored objects, the bus holds its address as userdata.
struct FakeDevice {
  FakeBluez::Machine* machine = nullptr;
  std::string address;
  std::string path;
  std::weak_ptr<FakeBluez::Machine> remote;
  std::vector<std::string> uuids;
  bool connected = false;
  bool services_resolved = false;
  std::chrono::steady_clock::time_point last_heard;
  dbus::Slot slot;
  std::vector<std::unique_ptr<MirroredObject>> gatt;
};

// Everything behind one FakeBluez handle. The context is declared before the bus, the slots and
// the timer that run on it, so it is destroyed after them.
struct FakeBluez::Machine : std::enable_shared_from_this<FakeBluez::Machine> {
  FakeBluezOptions options;
  std::shared_ptr<FakeAir::State> air;
  std::unique_ptr<PrivateBus> daemon;
  std::string address;
  asio::io_context context;
  std::thread thread;

  // Read by other machines' threads.
  mutable std::mutex mutex;
  // Guarded by the mutex together with application_owner. The lock is not recursive, so code that
  // holds it must not call note().
  FakeBluezRecord record;
  std::string application_owner;

  // The fake's own thread only.
  std::shared_ptr<dbus::Bus> bus;
  // Set to false by power_off(); nothing here sets it back.
  bool powered = true;
  bool discovering = false;
  dbus::Slot manager_slot, adapter_slot, gatt_manager_slot, advertising_slot;
  std::map<std::string, std::unique_ptr<FakeDevice>> devices;
  std::vector<Message> held;  // calls scripted never to be answered
  std::optional<asio::steady_timer> radio;

  // Runs `f` on the machine's thread and hands back its result, blocking the caller until then. It
  // must not be called from that thread itself: the posted task would queue behind the caller,
  // which would wait for it forever.
  template <class F>
  auto on_thread(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(context, [&task] { task(); });
    return done.get();
  }

  // Takes the mutex itself. Handlers that also change another part of the record push the call's
  // name inside their own lock instead, so that a reader sees both changes or neither.
  void note(std::string call) {
    std::lock_guard lock(mutex);
    record.calls.push_back(std::move(call));
  }

  // sd-bus calls the property's getter while it builds the signal, so the field must hold its new
  // value before this is called. The property also needs its change flag in the vtable.
  void changed(const std::string& path, const char* interface, const char* property) {
    if (!bus || !bus->is_open()) return;
    sd_bus_emit_properties_changed(bus->get(), path.c_str(), interface, property, nullptr);
    bus->wake();
  }

  // The signal carries the interface's properties, read through the vtable, so the object must be
  // on the bus and its fields filled in first.
  void added(const std::string& path, const char* interface) {
    if (!bus || !bus->is_open()) return;
    sd_bus_emit_interfaces_added(bus->get(), path.c_str(), interface, nullptr);
    bus->wake();
  }

  // Callers announce the removal before they drop the object, because the path they pass in often
  // belongs to it.
  void removed(const std::string& path, const char* interface) {
    if (!bus || !bus->is_open()) return;
    sd_bus_emit_interfaces_removed(bus->get(), path.c_str(), interface, nullptr);
    bus->wake();
  }

  // Called from other machines' threads, hence the lock. False means that nothing is advertised
  // and leaves `uuids` untouched; an advertisement without ServiceUUIDs is on the air with an
  // empty list.
  bool on_air(std::vector<std::string>* uuids) const {
    std::lock_guard lock(mutex);
    if (!record.advertisement) return false;
    *uuids = dbus::property<std::vector<std::string>>(*record.advertisement, "ServiceUUIDs").value_or(
        std::vector<std::string>{});
    return true;
  }

  asio::awaitable<void> setup(std::promise<std::string>& ready);
  void tick();
  void hear(const std::shared_ptr<Machine>& remote, const std::vector<std::string>& uuids);
  void forget(const std::string& device_address);
  void add_adapter();
  void drop_adapter();
  asio::awaitable<void> register_application(Message call);
  asio::awaitable<void> register_advertisement(Message call);
  asio::awaitable<void> read_remote(Message call, std::weak_ptr<Machine> remote, std::string remote_path);
  asio::awaitable<dbus::Result<std::vector<std::uint8_t>>> read_local(std::string path, std::uint16_t offset);
  void connect(FakeDevice& device);
  void disconnect(FakeDevice& device);
};

namespace {

using Machine = FakeBluez::Machine;

// ---- Adapter1, GattManager1, LEAdvertisingManager1 ----

int adapter_get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                sd_bus_error*) {
  auto* machine = static_cast<Machine*>(userdata);
  const std::string_view name(property);
  if (name == "Address") return answer_value(reply, machine->address);
  if (name == "Powered") return answer_value(reply, machine->powered);
  if (name == "Discovering") return answer_value(reply, machine->discovering);
  // Roles is the property left over. A property added to the vtable without a branch above would
  // be answered with the roles list.
  return answer_value(reply, machine->options.roles);
}

// A filter that cannot be read is refused before anything is recorded. Otherwise the new filter
// replaces the old one, and the next tick goes by it.
int set_discovery_filter(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* machine = static_cast<Machine*>(userdata);
  auto filter = dbus::read_properties(Message::share(call));
  if (!filter) return -EINVAL;
  {
    std::lock_guard lock(machine->mutex);
    machine->record.calls.push_back("SetDiscoveryFilter");
    machine->record.discovery_filter = *filter;
  }
  return sd_bus_reply_method_return(call, "");
}

// The call is noted even when it is refused for lack of power. Devices do not appear in this call:
// the next tick finds them. The change signal is sent ahead of the reply.
int start_discovery(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* machine = static_cast<Machine*>(userdata);
  machine->note("StartDiscovery");
  if (!machine->powered) return sd_bus_error_set(error, "org.bluez.Error.NotReady", "Resource Not Ready");
  machine->discovering = true;
  machine->changed(kAdapterPath, kAdapter, "Discovering");
  return sd_bus_reply_method_return(call, "");
}

int stop_discovery(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* machine = static_cast<Machine*>(userdata);
  machine->note("StopDiscovery");
  // Stopping a discovery that is not running succeeds as well, but without a change signal.
  if (machine->discovering) {
    machine->discovering = false;
    machine->changed(kAdapterPath, kAdapter, "Discovering");
  }
  return sd_bus_reply_method_return(call, "");
}

// The reply has to wait until the caller's objects have been fetched from it, so the handler
// starts a coroutine and returns 1, which tells sd-bus that the call is taken and will be answered
// later.
int register_application(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* machine = static_cast<Machine*>(userdata);
  machine->note("RegisterApplication");
  if (machine->options.refuse_application) return fail_with(error, "application refused");
  asio::co_spawn(machine->context, machine->register_application(Message::share(call)), asio::detached);
  return 1;
}

// Machines that are already connected keep their mirrored objects, since those were copied at
// connection time; a later connection finds no application.
int unregister_application(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* machine = static_cast<Machine*>(userdata);
  {
    std::lock_guard lock(machine->mutex);
    machine->record.calls.push_back("UnregisterApplication");
    machine->record.application.reset();
  }
  return sd_bus_reply_method_return(call, "");
}

int register_advertisement(sd_bus_message* call, void* userdata, sd_bus_error* error) {
  auto* machine = static_cast<Machine*>(userdata);
  machine->note("RegisterAdvertisement");
  if (machine->options.refuse_advertisement) return fail_with(error, "advertisement refused");
  asio::co_spawn(machine->context, machine->register_advertisement(Message::share(call)), asio::detached);
  return 1;
}

// From here on_air() is false, so other machines stop refreshing their device for this one, and it
// leaves them after their hold time unless they are connected.
int unregister_advertisement(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* machine = static_cast<Machine*>(userdata);
  {
    std::lock_guard lock(machine->mutex);
    machine->record.calls.push_back("UnregisterAdvertisement");
    machine->record.advertisement.reset();
  }
  return sd_bus_reply_method_return(call, "");
}

int advertising_get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
  auto* machine = static_cast<Machine*>(userdata);
  std::uint8_t active = 0;
  {
    std::lock_guard lock(machine->mutex);
    // Either 0 or 1, however many advertisements were registered, because the record keeps just
    // the latest.
    active = machine->record.advertisement ? 1 : 0;
  }
  if (std::string_view(property) == "ActiveInstances") return answer_value(reply, active);
  return answer_value(reply, machine->options.supported_instances);
}

// sd-bus keeps pointing at a vtable for as long as the object is registered, so these arrays have
// static lifetime. Each property's signature must match the type its getter appends.
const sd_bus_vtable kAdapterVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetDiscoveryFilter", "a{sv}", "", set_discovery_filter, 0),
    SD_BUS_METHOD("StartDiscovery", "", "", start_discovery, 0),
    SD_BUS_METHOD("StopDiscovery", "", "", stop_discovery, 0),
    SD_BUS_PROPERTY("Address", "s", adapter_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Powered", "b", adapter_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Discovering", "b", adapter_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Roles", "as", adapter_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kGattManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterApplication", "oa{sv}", "", register_application, 0),
    SD_BUS_METHOD("UnregisterApplication", "o", "", unregister_application, 0),
    SD_BUS_VTABLE_END,
};

// ActiveInstances has no change flag, so no signal tells of it and a client has to read it.
const sd_bus_vtable kAdvertisingManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterAdvertisement", "oa{sv}", "", register_advertisement, 0),
    SD_BUS_METHOD("UnregisterAdvertisement", "o", "", unregister_advertisement, 0),
    SD_BUS_PROPERTY("SupportedInstances", "y", advertising_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ActiveInstances", "y", advertising_get, 0, 0),
    SD_BUS_VTABLE_END,
};

// ---- Device1 and its mirrored GATT objects ----

int device_get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
  auto* device = static_cast<FakeDevice*>(userdata);
  const std::string_view name(property);
  if (name == "Address") return answer_value(reply, device->address);
  if (name == "AddressType") return answer_value(reply, std::string("random"));
  if (name == "UUIDs") return answer_value(reply, device->uuids);
  if (name == "Connected") return answer_value(reply, device->connected);
  if (name == "ServicesResolved") return answer_value(reply, device->services_resolved);
  if (name == "RSSI") return answer_value(reply, std::int16_t{-60});
  // Adapter is the property left over, so a new Device1 property needs a branch of its own above.
  return answer_value(reply, ObjectPath{kAdapterPath});
}

int device_connect(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* device = static_cast<FakeDevice*>(userdata);
  Machine* machine = device->machine;
  {
    std::lock_guard lock(machine->mutex);
    ++machine->record.connects;
  }
  // The attempt is counted already, but the call is kept without an answer, so the caller waits
  // until its own timeout.
  if (machine->options.hang_connect) {
    machine->held.push_back(Message::share(call));
    return 1;
  }
  // The reply goes out before connect() announces anything, so the caller sees Connect succeed
  // first, then Connected and the GATT objects, and ServicesResolved last.
  const int r = sd_bus_reply_method_return(call, "");
  machine->connect(*device);
  return r;
}

// The device stays on the bus after this; it goes in a later tick once it has been silent for
// longer than the hold time.
int device_disconnect(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* device = static_cast<FakeDevice*>(userdata);
  {
    std::lock_guard lock(device->machine->mutex);
    ++device->machine->record.disconnects;
  }
  device->machine->disconnect(*device);
  return sd_bus_reply_method_return(call, "");
}

// RSSI is constant but must keep its change flag, because repeat_advertisements() announces it as
// changed.
const sd_bus_vtable kDeviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Connect", "", "", device_connect, 0),
    SD_BUS_METHOD("Disconnect", "", "", device_disconnect, 0),
    SD_BUS_PROPERTY("Address", "s", device_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AddressType", "s", device_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("UUIDs", "as", device_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Connected", "b", device_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ServicesResolved", "b", device_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("RSSI", "n", device_get, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Adapter", "o", device_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};


// Answers from the properties copied at connection time, without asking the remote. A property
// that is not in the copy gives an error.
int mirrored_get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  auto* object = static_cast<MirroredObject*>(userdata);
  const auto found = object->properties.find(std::string_view(property));
  if (found == object->properties.end()) return -ENOENT;
  return answer_value(reply, found->second);
}

int mirrored_read(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* object = static_cast<MirroredObject*>(userdata);
  Machine* machine = object->device->machine;
  machine->note("ReadValue");
  if (machine->options.hang_read) {
    machine->held.push_back(Message::share(call));
    return 1;
  }
  // The coroutine gets its own copies of the remote pointer and path, because a disconnect during
  // the read frees this object.
  asio::co_spawn(machine->context,
                 machine->read_remote(Message::share(call), object->device->remote, object->remote_path),
                 asio::detached);
  return 1;
}

const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", mirrored_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", mirrored_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Device", "o", mirrored_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kCharacteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", mirrored_read, 0),
    SD_BUS_PROPERTY("UUID", "s", mirrored_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", mirrored_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", mirrored_get, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// An error without a message is sent with its name alone. sd_bus_error_set may copy its strings,
// so the error has to be freed after the reply.
void reply_error(const Message& call, const dbus::Error& error) {
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_error_set(&bus_error, error.name.c_str(), error.message.empty() ? nullptr : error.message.c_str());
  sd_bus_reply_method_error(call.get(), &bus_error);
  sd_bus_error_free(&bus_error);
}

}  // namespace

// ---- the machine ----

asio::awaitable<void> Machine::setup(std::promise<std::string>& ready) {
  auto opened = dbus::Bus::open(context.get_executor(), daemon->address());
  if (!opened) {
    ready.set_value("connect: " + opened.error().display());
    co_return;
  }
  bus = *opened;
  auto named = co_await bus->request_name("org.bluez");
  if (!named) {
    ready.set_value("org.bluez: " + named.error().display());
    co_return;
  }
  // Signals about added and removed interfaces need an object manager at the object's path or
  // above it. One at the root covers the adapter, the devices and their GATT objects.
  auto manager = bus->add_object_manager("/");
  if (!manager) {
    ready.set_value(manager.error().display());
    co_return;
  }
  manager_slot = std::move(*manager);
  if (options.adapter) add_adapter();
  // The timer must exist before the first tick, which arms it again at its end.
  radio.emplace(context);
  tick();
  ready.set_value("");
}

// Without low energy the adapter has no GattManager1, and gatt_manager_slot stays empty, which
// drop_adapter() checks later.
void Machine::add_adapter() {
  if (auto slot = bus->add_object(kAdapterPath, kAdapter, kAdapterVtable, this)) adapter_slot = std::move(*slot);
  if (options.low_energy) {
    if (auto slot = bus->add_object(kAdapterPath, kGattManager, kGattManagerVtable, this)) {
      gatt_manager_slot = std::move(*slot);
    }
  }
  if (auto slot = bus->add_object(kAdapterPath, kAdvertisingManager, kAdvertisingManagerVtable, this)) {
    advertising_slot = std::move(*slot);
  }
}

void Machine::drop_adapter() {
  std::vector<std::string> addresses;
  // forget() erases from the map, so the addresses are copied out before the loop that calls it.
  for (const auto& entry : devices) addresses.push_back(entry.first);
  for (const auto& address : addresses) forget(address);
  // Devices have gone by now, so clients see the children leave before the adapter. The signals
  // come before the slots are released, and GattManager1 is announced as removed if it was there
  // at all.
  if (gatt_manager_slot) removed(kAdapterPath, kGattManager);
  removed(kAdapterPath, kAdvertisingManager);
  removed(kAdapterPath, kAdapter);
  adapter_slot.reset();
  gatt_manager_slot.reset();
  advertising_slot.reset();
  // No change signal is needed, as the interface that had the property is gone. The ticks go on,
  // but the empty adapter_slot keeps them from hearing anyone.
  discovering = false;
}

// One round of the radio, on the machine's thread: hear whoever advertises, drop whoever has been
// silent too long, and arm the timer for the next round.
void Machine::tick() {
  if (discovering && powered && adapter_slot) {
    std::vector<std::shared_ptr<Machine>> others;
    {
      // The others are copied out as shared pointers so that they stay alive once this lock is
      // released. No two mutexes are held at once in a tick, so two machines that listen to each
      // other cannot deadlock.
      std::lock_guard lock(air->mutex);
      for (const auto& weak : air->machines) {
        if (auto other = weak.lock(); other && other.get() != this) others.push_back(std::move(other));
      }
    }
    std::vector<std::string> wanted;
    {
      std::lock_guard lock(mutex);
      wanted = dbus::property<std::vector<std::string>>(record.discovery_filter, "UUIDs")
                   .value_or(std::vector<std::string>{});
    }
    for (const auto& other : others) {
      std::vector<std::string> uuids;
      if (!other->on_air(&uuids)) continue;
      // One shared UUID is enough, compared as exact text, so upper and lower case differ. A
      // filter without UUIDs lets every advertisement through.
      const bool matches = wanted.empty() || std::any_of(uuids.begin(), uuids.end(), [&](const std::string& uuid) {
                             return std::find(wanted.begin(), wanted.end(), uuid) != wanted.end();
                           });
      if (matches) hear(other, uuids);
    }
  }
  // This part runs without discovery too, so devices age out after it stops. With a hold of 200
  // ms, a device goes at the first tick that comes more than 200 ms after it was last heard. A
  // connected one stays however long it is silent.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> quiet;
  for (const auto& [address, device] : devices) {
    if (now - device->last_heard > options.hold && !device->connected) quiet.push_back(address);
  }
  // Done after the loop, since erasing inside it would invalidate its iterator.
  for (const auto& address : quiet) forget(address);
  radio->expires_after(kRadioTick);
  // Destroying the timer cancels the wait, which then reports an error, and the chain of ticks
  // ends there.
  radio->async_wait([this](const boost::system::error_code& error) {
    if (!error) tick();
  });
}

void Machine::hear(const std::shared_ptr<Machine>& remote, const std::vector<std::string>& uuids) {
  // Creates an empty entry for an address not seen before, which the code below must fill. A known
  // device is just marked as heard again.
  auto& device = devices[remote->address];
  if (device) {
    device->last_heard = std::chrono::steady_clock::now();
    return;
  }
  device = std::make_unique<FakeDevice>();
  device->machine = this;
  device->address = remote->address;
  device->path = device_path(remote->address);
  device->remote = remote;
  device->uuids = uuids;
  device->last_heard = std::chrono::steady_clock::now();
  // The fields above are set first, because the getters read them as soon as the object is on the
  // bus and when added() builds its signal.
  if (auto slot = bus->add_object(device->path, kDevice, kDeviceVtable, device.get())) {
    device->slot = std::move(*slot);
  }
  added(device->path, kDevice);
}

// Disconnecting first takes the GATT objects away before their device. The erase comes last, since
// the signal still uses the device's path.
void Machine::forget(const std::string& device_address) {
  const auto found = devices.find(device_address);
  if (found == devices.end()) return;
  disconnect(*found->second);
  removed(found->second->path, kDevice);
  devices.erase(found);
}

void Machine::connect(FakeDevice& device) {
  // A second Connect changes nothing, so the GATT objects are not mirrored twice.
  if (device.connected) return;
  device.connected = true;
  changed(device.path, kDevice, "Connected");
  // The remote's application as this machine sees it: every service, and its
  // characteristics unless the remote hides them.
  auto remote = device.remote.lock();
  std::optional<ObjectMap> application;
  bool hide = false;
  // The application is copied under the remote's lock and used after the lock is released. If the
  // remote has gone or registered nothing, the device still connects, just without GATT objects.
  if (remote) {
    std::lock_guard lock(remote->mutex);
    application = remote->record.application;
    hide = remote->options.hide_characteristic;
  }
  std::map<std::string, std::string> service_paths;  // remote path → mirrored path
  // Services and characteristics share one counter. One service with one characteristic gives
  // .../service0001 and .../service0001/char0002.
  int handle = 1;
  if (application) {
    // Services take a first pass of their own, because a characteristic's mirrored path is built
    // from that of its service, whatever order the map has them in.
    for (const auto& [path, interfaces] : *application) {
      const auto service = interfaces.find(kGattService);
      if (service == interfaces.end()) continue;
      auto object = std::make_unique<MirroredObject>();
      object->path = fmt::format("{}/service{:04x}", device.path, handle++);
      object->interface = kGattService;
      object->properties = {{"UUID", dbus::property<std::string>(service->second, "UUID").value_or("")},
                            {"Primary", dbus::property<bool>(service->second, "Primary").value_or(false)},
                            {"Device", ObjectPath{device.path}}};
      service_paths[path] = object->path;
      device.gatt.push_back(std::move(object));
    }
    for (const auto& [path, interfaces] : *application) {
      const auto characteristic = interfaces.find(kGattCharacteristic);
      if (characteristic == interfaces.end() || hide) continue;
      const auto service = dbus::property<ObjectPath>(characteristic->second, "Service");
      // A characteristic that names no service, or one that was not mirrored, is left out.
      if (!service || !service_paths.count(service->value)) continue;
      auto object = std::make_unique<MirroredObject>();
      object->path = fmt::format("{}/char{:04x}", service_paths[service->value], handle++);
      object->interface = kGattCharacteristic;
      // The path in the program that registered it, which read_local() calls; the mirrored path
      // means nothing on that machine's bus.
      object->remote_path = path;
      object->properties = {
          {"UUID", dbus::property<std::string>(characteristic->second, "UUID").value_or("")},
          {"Service", ObjectPath{service_paths[service->value]}},
          {"Flags", dbus::property<std::vector<std::string>>(characteristic->second, "Flags")
                        .value_or(std::vector<std::string>{})}};
      device.gatt.push_back(std::move(object));
    }
  }
  // Services stand before the characteristics in the list, so each parent is announced before its
  // children. The properties are complete by now, as added() needs them.
  for (auto& object : device.gatt) {
    object->device = &device;
    const sd_bus_vtable* vtable = object->interface == kGattService ? kServiceVtable : kCharacteristicVtable;
    if (auto slot = bus->add_object(object->path, object->interface, vtable, object.get())) {
      object->slot = std::move(*slot);
    }
    added(object->path, object->interface.c_str());
  }
  // Services resolve after the connection is answered, as a real stack reports them.
  asio::post(context, [this, address = device.address] {
    const auto found = devices.find(address);
    if (found == devices.end() || !found->second->connected) return;
    found->second->services_resolved = true;
    changed(found->second->path, kDevice, "ServicesResolved");
  });
}

void Machine::disconnect(FakeDevice& device) {
  // Backwards, so that characteristics are announced as removed before the services they belong
  // to. Clearing the list afterwards destroys the objects with their slots.
  for (auto it = device.gatt.rbegin(); it != device.gatt.rend(); ++it) removed((*it)->path, (*it)->interface.c_str());
  device.gatt.clear();
  if (!device.connected) return;
  device.connected = false;
  device.services_resolved = false;
  changed(device.path, kDevice, "Connected");
  changed(device.path, kDevice, "ServicesResolved");
}

// Asks the caller itself for its objects, so the program must be able to answer GetManagedObjects
// while its RegisterApplication call is still waiting. The result is a copy from that moment; what
// the program changes later is not seen here.
asio::awaitable<void> Machine::register_application(Message call) {
  const std::string owner(call.sender());
  auto root = dbus::read_text(call);
  if (!root) {
    reply_error(call, root.error());
    co_return;
  }
  auto request = bus->method_call(owner, *root, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  if (!request) co_return;
  auto reply = co_await bus->call(std::move(*request));
  if (!reply) {
    reply_error(call, dbus::Error{"org.bluez.Error.Failed", "no object manager: " + reply.error().display()});
    co_return;
  }
  auto objects = dbus::read_objects(*reply);
  if (!objects) {
    reply_error(call, objects.error());
    co_return;
  }
  {
    // Stored before the reply is sent, so a test that has seen the registration succeed finds the
    // application in the record. The owner's bus name is kept for read_local(), which sends the
    // reads there.
    std::lock_guard lock(mutex);
    record.application = std::move(*objects);
    application_owner = owner;
  }
  sd_bus_reply_method_return(call.get(), "");
  bus->wake();
}

// Works like register_application(), but fetches the properties of a single object. A new
// advertisement replaces the one before it.
asio::awaitable<void> Machine::register_advertisement(Message call) {
  const std::string owner(call.sender());
  auto path = dbus::read_text(call);
  if (!path) {
    reply_error(call, path.error());
    co_return;
  }
  auto request = bus->method_call(owner, *path, "org.freedesktop.DBus.Properties", "GetAll");
  if (!request) co_return;
  sd_bus_message_append(request->get(), "s", "org.bluez.LEAdvertisement1");
  auto reply = co_await bus->call(std::move(*request));
  if (!reply) {
    reply_error(call, dbus::Error{"org.bluez.Error.Failed", "no advertisement: " + reply.error().display()});
    co_return;
  }
  auto properties = dbus::read_properties(*reply);
  if (!properties) {
    reply_error(call, properties.error());
    co_return;
  }
  {
    std::lock_guard lock(mutex);
    record.advertisement = std::move(*properties);
  }
  // The advertisement is recorded already, so other machines can hear it although the caller gets
  // no answer.
  if (options.hang_advertisement) {
    held.push_back(std::move(call));
    co_return;
  }
  sd_bus_reply_method_return(call.get(), "");
  bus->wake();
}

// Must run on the thread of the machine that owns the application, as it uses that machine's bus;
// read_remote() spawns it there. It reads one piece, starting at `offset`.
asio::awaitable<dbus::Result<std::vector<std::uint8_t>>> Machine::read_local(std::string path,
                                                                              std::uint16_t offset) {
  std::string owner;
  {
    std::lock_guard lock(mutex);
    owner = application_owner;
  }
  if (!bus || owner.empty()) co_return tl::unexpected(dbus::Error{"org.bluez.Error.Failed", "Not connected"});
  auto request = bus->method_call(owner, path, kGattCharacteristic, "ReadValue");
  if (!request) co_return tl::unexpected(request.error());
  // The mtu passed on is 23: the 22 bytes of a piece and one byte for the opcode of the ATT read
  // response.
  auto appended =
      dbus::append_properties(*request, {{"offset", offset}, {"mtu", static_cast<std::uint16_t>(kAttPiece + 1)}});
  if (!appended) co_return tl::unexpected(appended.error());
  auto reply = co_await bus->call(std::move(*request));
  if (!reply) co_return tl::unexpected(reply.error());
  // sd-bus returns a pointer into the reply message, so the bytes are copied out before the reply
  // goes.
  const void* data = nullptr;
  std::size_t size = 0;
  if (const int r = sd_bus_message_read_array(reply->get(), 'y', &data, &size); r < 0) {
    co_return tl::unexpected(dbus::errno_error(r, "read value"));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  co_return std::vector<std::uint8_t>(bytes, bytes + size);
}

// Joins a long value from pieces and answers the original ReadValue once it has them all. An error
// from any piece is passed on, and the bytes read so far are dropped.
asio::awaitable<void> Machine::read_remote(Message call, std::weak_ptr<Machine> remote, std::string remote_path) {
  std::vector<std::uint8_t> value;
  for (;;) {
    // Locked anew for each piece, so a remote that has gone ends the read with an error, while one
    // that is still there is kept alive until its piece has arrived.
    auto owner = remote.lock();
    if (!owner) {
      reply_error(call, dbus::Error{"org.bluez.Error.Failed", "Not connected"});
      co_return;
    }
    // The read runs on the owner's context, and this coroutine then continues on its own machine's
    // thread, where its bus may be used.
    auto piece = co_await asio::co_spawn(
        owner->context, owner->read_local(remote_path, static_cast<std::uint16_t>(value.size())), asio::use_awaitable);
    if (!piece) {
      reply_error(call, piece.error());
      co_return;
    }
    // An owner may return everything from the offset on, but just the first 22 bytes count, as on
    // a real link.
    const std::size_t taken = std::min(piece->size(), kAttPiece);
    value.insert(value.end(), piece->begin(), piece->begin() + static_cast<std::ptrdiff_t>(taken));
    // A short piece ends the value: 50 bytes come as 22, 22 and 6, read at offsets 0, 22 and 44. A
    // value of exactly 44 bytes needs a third read, at offset 44, which has to come back empty.
    if (taken < kAttPiece || value.size() >= kAttMaxValue) break;
  }
  sd_bus_message* reply = nullptr;
  if (bus && bus->is_open() && sd_bus_message_new_method_return(call.get(), &reply) >= 0) {
    auto owned = Message::adopt(reply);
    sd_bus_message_append_array(reply, 'y', value.data(), value.size());
    (void)bus->send(owned);
  }
}

// ---- the air and the handle ----

std::shared_ptr<FakeAir> FakeAir::create() {
  std::shared_ptr<FakeAir> air(new FakeAir());
  air->state_ = std::make_shared<State>();
  return air;
}

// Starts the bus daemon, enters the machine in the air, then starts its thread and waits for
// setup() to report. When the daemon fails to start, nothing has been entered yet.
tl::expected<std::unique_ptr<FakeBluez>, std::string> FakeAir::machine(FakeBluezOptions options) {
  auto daemon = PrivateBus::start();
  if (!daemon) return tl::unexpected(daemon.error());
  auto machine = std::make_shared<FakeBluez::Machine>();
  machine->options = std::move(options);
  machine->air = state_;
  machine->daemon = std::move(*daemon);
  {
    // Number and list entry are taken under one lock, so machines made at the same time get
    // different addresses: the first is 02:00:00:00:00:01 and the 256th 02:00:00:00:01:00. The
    // address is set before the machine is listed, which lets other threads read it without a
    // lock.
    std::lock_guard lock(state_->mutex);
    machine->address =
        fmt::format("02:00:00:00:{:02X}:{:02X}", state_->next_address / 256, state_->next_address % 256);
    ++state_->next_address;
    state_->machines.push_back(machine);
  }
  // setup() holds a reference to this promise, so the function must not return before the answer
  // has come.
  std::promise<std::string> ready;
  auto setup_done = ready.get_future();
  asio::co_spawn(machine->context, machine->setup(ready), asio::detached);
  auto* raw = machine.get();
  machine->thread = std::thread([raw] {
    // Keeps run() from returning while there is nothing to do; the destructor ends it with stop().
    auto work = asio::make_work_guard(raw->context);
    raw->context.run();
  });
  // Made before the result is checked, so that on failure its destructor stops and joins the
  // thread. Destroying a thread that is still joinable would end the whole program.
  std::unique_ptr<FakeBluez> handle(new FakeBluez(machine));
  if (const std::string failure = setup_done.get(); !failure.empty()) return tl::unexpected(failure);
  return handle;
}

// Timer, held calls, devices and slots are released on the machine's own thread, which is the one
// that uses them, and before the bus is closed. Stopping the context then lets run() return, so
// the join can finish.
FakeBluez::~FakeBluez() {
  machine_->on_thread([m = machine_.get()] {
    m->radio.reset();
    m->held.clear();
    m->devices.clear();
    m->manager_slot.reset();
    m->adapter_slot.reset();
    m->gatt_manager_slot.reset();
    m->advertising_slot.reset();
    if (m->bus) m->bus->close();
    m->context.stop();
  });
  machine_->thread.join();
}

const std::string& FakeBluez::bus_address() const { return machine_->daemon->address(); }
const std::string& FakeBluez::address() const { return machine_->address; }

// A copy taken under the lock, so a test can call this at any moment and keep the result.
FakeBluezRecord FakeBluez::record() const {
  std::lock_guard lock(machine_->mutex);
  return machine_->record;
}

// The device map has no lock, so it is read on the thread that owns it.
std::vector<std::string> FakeBluez::devices() const {
  return machine_->on_thread([m = machine_.get()] {
    std::vector<std::string> addresses;
    for (const auto& entry : m->devices) addresses.push_back(entry.first);
    return addresses;
  });
}

// Returns without waiting for the signals. Each round sends one RSSI change per known device, so 3
// rounds with 2 devices make 6 signals, all with the same value.
void FakeBluez::repeat_advertisements(int rounds) {
  asio::post(machine_->context, [m = machine_, rounds] {
    for (int round = 0; round < rounds; ++round) {
      for (const auto& entry : m->devices) m->changed(entry.second->path, kDevice, "RSSI");
    }
  });
}

// The adapter stops by itself: no StopDiscovery call is recorded, and the signal is sent even if
// no discovery was running.
void FakeBluez::stop_discovery() {
  machine_->on_thread([m = machine_.get()] {
    m->discovering = false;
    m->changed(kAdapterPath, kAdapter, "Discovering");
  });
}

void FakeBluez::power_off() {
  machine_->on_thread([m = machine_.get()] {
    m->powered = false;
    m->discovering = false;
    if (m->bus && m->bus->is_open()) {
      // Both properties go into one signal, which changed() cannot do, so a client does not see an
      // adapter without power that still claims to be discovering.
      sd_bus_emit_properties_changed(m->bus->get(), kAdapterPath, kAdapter, "Powered", "Discovering", nullptr);
      m->bus->wake();
    }
  });
}

void FakeBluez::remove_adapter() {
  machine_->on_thread([m = machine_.get()] { m->drop_adapter(); });
}

// Closes the machine's own connection and leaves the daemon running, so clients stay connected and
// see org.bluez lose its owner.
void FakeBluez::leave_bus() {
  machine_->on_thread([m = machine_.get()] {
    if (m->bus) m->bus->close();
  });
}

// Stops the daemon itself, from the caller's thread, so clients lose their bus and not just the
// BlueZ service.
void FakeBluez::exit_bus() { machine_->daemon->stop(); }

}  // namespace orb::test
