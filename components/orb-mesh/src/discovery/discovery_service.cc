// The discovery service's start and stop, and the advertising of this device.
#include "orb/mesh/discovery/discovery_service.h"

#include <charconv>

#include "orb/log/log.h"
#include "orb/mesh/net/log_targets.h"
#include "orb/rt/task_handle.h"

namespace orb::mesh {
namespace {

// The frame must bring its own separator, as in "failed to unregister: ", because the text is
// joined on directly.
DiscoveryError registration_error(std::string_view frame, const std::string& text) {
  return DiscoveryError::registration(std::string(frame) + text);
}

std::string host_name_of(std::string_view instance_name) {
  return std::string(instance_name) + ".local.";
}

// Both the first registration and later ones build their record here, so the host name and
// instance name come out the same and only the TXT properties can differ between them.
tl::expected<mdns::ServiceInfo, DiscoveryError> describe_instance(std::string_view instance_name,
                                                                  std::uint16_t port,
                                                                  TxtProperties txt) {
  auto info = mdns::service_info_build(std::string(kServiceType), std::string(instance_name),
                                       host_name_of(instance_name), {}, true, port,
                                       std::move(txt));
  if (!info) return tl::unexpected(registration_error("failed to create ServiceInfo: ", info.error()));
  return std::move(*info);
}

}  // namespace

// Missing, malformed, out-of-range and zero values all give the default of 180 seconds. "90000"
// gives 90 seconds.
rt::Clock::duration stale_age_from(std::optional<std::string_view> millis_text) {
  std::uint64_t millis = 0;
  if (millis_text) {
    const std::string_view view = *millis_text;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), millis);
    // The end pointer has to be checked as well as the error: for "90s" from_chars succeeds with
    // 90 and stops at the "s", and the reset to 0 is what leads to the default.
    if (error != std::errc() || end != view.data() + view.size()) millis = 0;
  }
  if (millis == 0) return std::chrono::seconds(180);
  return std::chrono::milliseconds(millis);
}

// The device table is created here behind a shared pointer, because the browse loop and the stale
// reaper work on the same table as the service.
DiscoveryService::DiscoveryService(std::string fullname, std::string instance_name,
                                   std::shared_ptr<mdns::Responder> responder, TxtProperties txt,
                                   std::uint16_t port, std::shared_ptr<rt::Clock> clock)
    : fullname_(std::move(fullname)),
      instance_name_(std::move(instance_name)),
      daemon_(std::move(responder)),
      mdns_devices_(std::make_shared<rt::AsyncRwLock<DeviceTable>>()),
      txt_properties_(std::move(txt)),
      port_(port),
      clock_(std::move(clock)) {}

std::string DiscoveryService::display_name() const {
  std::lock_guard lock(txt_mutex_);
  for (const auto& [key, value] : txt_properties_) {
    if (key == "name") return value;
  }
  return {};
}

// Hands out a copy made under the lock, so mdns_register can build its record without holding
// txt_mutex_ during the responder call.
TxtProperties DiscoveryService::txt_properties() const {
  std::lock_guard lock(txt_mutex_);
  return txt_properties_;
}

std::optional<std::string> DiscoveryService::announce_failure() const {
  std::lock_guard lock(failure_mutex_);
  return announce_failure_;
}

void DiscoveryService::set_announce_failure(std::optional<std::string> failure) {
  std::lock_guard lock(failure_mutex_);
  announce_failure_ = std::move(failure);
}

// The port is written as decimal text, and "quic" is left out altogether when the port does not
// serve it, rather than being sent as "0".
TxtProperties mdns_txt_properties_build(const identity::DeviceIdentity& identity,
                                        std::uint16_t port, bool quic_on_port) {
  TxtProperties txt;
  txt.emplace_back("id", proto::uuid_to_string(identity.id));
  txt.emplace_back("name", identity.display_name);
  txt.emplace_back("pk", base64_standard(identity.public_key()));
  txt.emplace_back("port", std::to_string(port));
  txt.emplace_back("platform", "linux");
  if (quic_on_port) txt.emplace_back("quic", "1");
  return txt;
}

// Registration and browsing both have to succeed before the service object exists and the two
// background tasks are spawned, so a failed start leaves no task running.
tl::expected<std::shared_ptr<DiscoveryService>, DiscoveryError> discovery_service_start(
    const identity::DeviceIdentity& identity, std::uint16_t port, DiscoveryOptions options) {
  // A factory given in the options takes precedence. The fallback captures its own copy of the
  // responder options.
  auto factory = options.create_responder;
  if (!factory) {
    factory = [responder = options.responder] { return mdns::Responder::create(responder); };
  }
  auto responder = factory();
  if (!responder) {
    return tl::unexpected(registration_error("failed to create mDNS daemon: ", responder.error()));
  }

  auto instance_name = proto::uuid_to_string(identity.id);
  auto txt = mdns_txt_properties_build(identity, port, options.quic_on_transfer_port);
  auto info = describe_instance(instance_name, port, txt);
  if (!info) return tl::unexpected(info.error());
  auto fullname = info->fullname();
  if (auto registered = (*responder)->register_service(*info); !registered) {
    return tl::unexpected(registration_error("failed to register service: ", registered.error()));
  }
  log::info(kDiscoveryLogTarget, "registered mDNS service",
            {{"device_id", instance_name}, {"display_name", identity.display_name}, {"port", port}});

  auto browse = (*responder)->browse(kServiceType);
  if (!browse) {
    return tl::unexpected(DiscoveryError::browse("failed to start browse: " + browse.error()));
  }

  auto service = std::make_shared<DiscoveryService>(std::move(fullname), std::move(instance_name),
                                                    std::move(*responder), std::move(txt), port,
                                                    options.clock);
  // Both tasks share the device table with the service and take their own subscription to the stop
  // signal, through which discovery_service_stop reaches them.
  rt::spawn(options.executor,
            mdns_browse_loop(std::move(*browse), service->mdns_devices_, service->discovery_events_,
                             service->stop_signal_.subscribe(), identity.id, options.blocking_pool,
                             options.clock));
  rt::spawn(options.executor,
            mdns_stale_reaper(service->mdns_devices_, service->discovery_events_,
                              service->stop_signal_.subscribe(), options.clock, options.stale_age,
                              options.reaper_pause));
  return service;
}

tl::expected<void, DiscoveryError> discovery_service_stop(DiscoveryService& service) {
  // The exchange lets one caller through. Later calls get AlreadyStopped even if that first call
  // failed part way, so a failed stop cannot be repeated.
  if (service.stopped_.exchange(true)) return tl::unexpected(DiscoveryError::already_stopped());
  // The tasks are told to stop before the responder is taken down, so the signal goes out even
  // when unregistering or the shutdown fails below.
  if (service.stop_signal_.receiver_count() > 0) service.stop_signal_.send(true);
  if (auto unregistered = service.daemon_->unregister(service.fullname_); !unregistered) {
    // Hidden devices are not registered: there is nothing to take back then.
    if (service.advertising_.load()) {
      return tl::unexpected(registration_error("failed to unregister: ", unregistered.error()));
    }
  }
  if (auto shut = service.daemon_->shutdown(); !shut) {
    return tl::unexpected(registration_error("failed to shutdown mDNS: ", shut.error()));
  }
  log::info(kDiscoveryLogTarget, "discovery service stopped");
  return {};
}

// Keeps announce_failure() in step with the latest attempt: a failure stores its display text and
// a success clears it. It leaves advertising_ alone, so callers set that flag themselves once this
// succeeds.
tl::expected<void, DiscoveryError> mdns_register(DiscoveryService& service) {
  auto info = describe_instance(service.instance_name_, service.port_, service.txt_properties());
  if (!info) {
    service.set_announce_failure(info.error().display());
    return tl::unexpected(info.error());
  }
  if (auto registered = service.daemon_->register_service(*info); !registered) {
    auto failure = registration_error("failed to register service: ", registered.error());
    service.set_announce_failure(failure.display());
    return tl::unexpected(std::move(failure));
  }
  service.set_announce_failure(std::nullopt);
  return {};
}

// fullname_ stays valid across renames, because the instance name comes from the device id and a
// rename changes just the "name" TXT property. The frame tells a plain unregister from one made
// during a rename.
tl::expected<void, DiscoveryError> DiscoveryService::unregister_instance(
    std::string_view failure_frame) {
  if (auto unregistered = daemon_->unregister(fullname_); !unregistered) {
    return tl::unexpected(registration_error(failure_frame, unregistered.error()));
  }
  return {};
}

// Brings the actual registration in line with want_advertise_. The caller must hold
// advertise_lock_, or two runs could both see the same old state and register or unregister twice.
// When the two flags already agree, the responder is not called.
tl::expected<void, DiscoveryError> DiscoveryService::reconcile_locked() {
  const bool want = want_advertise_.load();
  const bool registered = advertising_.load();
  if (want && !registered) {
    if (auto done = mdns_register(*this); !done) return done;
    // Set after the registration has succeeded. If it fails, the flag stays false and the next
    // reconciliation tries again.
    advertising_.store(true);
    log::info(kDiscoveryLogTarget, "mDNS service re-registered (started advertising)");
  } else if (!want && registered) {
    if (auto done = unregister_instance("failed to unregister: "); !done) return done;
    advertising_.store(false);
    log::info(kDiscoveryLogTarget, "mDNS service unregistered (stopped advertising)");
  }
  // Hidden, a registration that failed earlier is no longer wanted.
  if (!want) set_announce_failure(std::nullopt);
  return {};
}

tl::expected<void, DiscoveryError> mdns_reconcile_advertising(DiscoveryService& service) {
  std::lock_guard lock(service.advertise_lock_);
  return service.reconcile_locked();
}

tl::expected<void, DiscoveryError> mdns_advertise_on(DiscoveryService& service) {
  // The wish is stored before waiting for advertise_lock_, so a rename that holds the lock can
  // already pick it up in its closing reconciliation; the call below then finds nothing left to
  // do.
  service.want_advertise_.store(true);
  return mdns_reconcile_advertising(service);
}

tl::expected<void, DiscoveryError> mdns_advertise_off(DiscoveryService& service) {
  service.want_advertise_.store(false);
  return mdns_reconcile_advertising(service);
}

// Stores the new name first, then replaces the registration if there is one. The stored name stays
// even when a later step fails, so the next successful registration carries it.
tl::expected<void, DiscoveryError> mdns_rename(DiscoveryService& service,
                                               std::string_view display_name) {
  {
    // This lock must end with the block, since mdns_register takes txt_mutex_ again through
    // txt_properties().
    std::lock_guard lock(service.txt_mutex_);
    auto& txt = service.txt_properties_;
    auto entry = std::find_if(txt.begin(), txt.end(), [](const auto& kv) { return kv.first == "name"; });
    if (entry != txt.end()) {
      // An unchanged name returns here, without an unregister and register round on the network
      // and without retrying a registration that failed earlier.
      if (entry->second == display_name) return {};
      entry->second = std::string(display_name);
    } else {
      txt.emplace_back("name", std::string(display_name));
    }
  }
  std::lock_guard lock(service.advertise_lock_);
  // Hidden, nothing is registered; wanted but not registered (an earlier registration
  // failed, perhaps on the old name), the new name gets its own try.
  if (!service.advertising_.load()) return service.reconcile_locked();
  if (auto done = service.unregister_instance("failed to unregister for rename: "); !done) {
    // advertising_ stays true on this path, because the unregister did not go through.
    return done;
  }
  // Unregistered now: until the registration below succeeds the instance is invisible,
  // and the flag says so, so the next reconciliation registers it again.
  service.advertising_.store(false);
  if (auto done = mdns_register(service); !done) return done;
  service.advertising_.store(true);
  log::info(kDiscoveryLogTarget, "mDNS service re-registered with updated display name");
  // A visibility change that came in while this ran is applied now.
  return service.reconcile_locked();
}

}  // namespace orb::mesh
