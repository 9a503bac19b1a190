// Advertising this device: the TXT record, the registration as visibility and the
// display name change, and the texts of every failure.
#include "orb/mesh/discovery/discovery_service.h"

#include "discovery_fixture.h"

namespace orb::mesh::testing {
namespace {

using Txt = TxtProperties;

// The entries are checked by position because their order is part of the contract: the rename
// tests below read the display name as txt[1], so an entry put in front of it would break them as
// well.
TEST(MdnsTxtProperties, CarriesIdNameKeyPortAndPlatformInOrder) {
  const auto identity = test_identity(7, "Desk");
  const auto txt = mdns_txt_properties_build(identity, 40000, false);
  ASSERT_EQ(txt.size(), 5u);
  EXPECT_EQ(txt[0], (std::pair<std::string, std::string>{"id", proto::uuid_to_string(identity.id)}));
  EXPECT_EQ(txt[1].second, "Desk");
  EXPECT_EQ(txt[2].first, "pk");
  // Padded base64 writes three bytes as four characters, so a 32-byte key takes 44: thirty bytes
  // give 40, and the last two give three characters and one '='.
  EXPECT_EQ(txt[2].second.size(), 44u);
  EXPECT_EQ(txt[2].second.back(), '=');
  EXPECT_EQ(txt[2].second, base64_standard(identity.public_key()));
  EXPECT_EQ(txt[3], (std::pair<std::string, std::string>{"port", "40000"}));
  EXPECT_EQ(txt[4], (std::pair<std::string, std::string>{"platform", "linux"}));
}

// The quic entry goes last, so the five entries before it keep their places whether or not it is
// there. When QUIC does not answer on the port, the entry is left out rather than written with
// another value.
TEST(MdnsTxtProperties, QuicOnlyWhenQuicAnswersOnTheAdvertisedPort) {
  const auto identity = test_identity(7, "Desk");
  struct Case {
    bool quic_on_port;
    std::size_t entries;
  };
  for (const auto& entry : {Case{true, 6}, Case{false, 5}}) {
    const auto txt = mdns_txt_properties_build(identity, 40000, entry.quic_on_port);
    // The size is asserted, not just expected, because txt[5] is read next and would lie past the
    // end of a record with five entries.
    ASSERT_EQ(txt.size(), entry.entries) << entry.quic_on_port;
    if (entry.quic_on_port) {
      EXPECT_EQ(txt[5], (std::pair<std::string, std::string>{"quic", "1"}));
    }
  }
}

// The display form puts the kind of failure in words before the detail. The debug form names the
// kind and quotes the detail, as in Browse("y"). A second stop has no detail, so its debug form is
// the bare name without parentheses.
TEST(DiscoveryErrorText, DisplayAndDebugForms) {
  struct Case {
    DiscoveryError error;
    const char* display;
    const char* debug;
  };
  for (const auto& entry : {
           Case{DiscoveryError::registration("x"), "service registration failed: x", "Registration(\"x\")"},
           Case{DiscoveryError::browse("y"), "browse failed: y", "Browse(\"y\")"},
           Case{DiscoveryError::parse("z"), "failed to parse peer data: z", "Parse(\"z\")"},
           Case{DiscoveryError::already_stopped(), "discovery service already stopped", "AlreadyStopped"},
           Case{DiscoveryError::bluetooth("b"), "bluetooth error: b", "Bluetooth(\"b\")"},
       }) {
    EXPECT_EQ(entry.error.display(), entry.display);
    EXPECT_EQ(entry.error.debug(), entry.debug);
  }
}

using DiscoveryServiceTest = DiscoveryFixture;

// The instance, the host and the full name are all built from the device id. The display name
// "Kitchen" is in none of them, since it travels in the TXT record.
TEST_F(DiscoveryServiceTest, StartRegistersTheInstanceNamedByTheDeviceId) {
  const auto identity = test_identity(3, "Kitchen");
  auto service = start(identity, 40123);
  ASSERT_TRUE(service);
  const auto calls = responder->calls();
  ASSERT_EQ(calls.registered.size(), 1u);
  const auto& info = calls.registered[0];
  const auto id = proto::uuid_to_string(identity.id);
  EXPECT_EQ(info.service_type, "_veltrino._tcp.local.");
  EXPECT_EQ(info.instance_name, id);
  EXPECT_EQ(info.host_name, id + ".local.");
  EXPECT_EQ(info.port, 40123);
  // The registration lists no addresses of its own and sets auto_addresses instead, so the two
  // checks belong together: an empty list without the flag would announce a service with no
  // address.
  EXPECT_TRUE(info.auto_addresses);
  EXPECT_TRUE(info.addresses.empty());
  EXPECT_EQ(service->fullname(), id + "._veltrino._tcp.local.");
  // The service keeps two states, what is wanted and what the responder has accepted. They agree
  // after a successful start, and the tests below drive them apart.
  EXPECT_TRUE(service->wants_advertise());
  EXPECT_TRUE(service->is_advertising());
}

// Each text is built in layers: the kind of error, the step that failed, then the responder's own
// words. A responder that can't be created counts as a registration failure, not as a kind of its
// own.
TEST_F(DiscoveryServiceTest, StartFailuresCarryTheResponderText) {
  const auto identity = test_identity(3, "Kitchen");
  responder->fail_register = "no interfaces";
  auto failed = discovery_service_start(identity, 40000, options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "service registration failed: failed to register service: no interfaces");

  // Registration has to work again before the browse failure is set, so that the browse is the one
  // step left that can fail.
  responder->fail_register.reset();
  responder->fail_browse = "socket closed";
  failed = discovery_service_start(identity, 40000, options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "browse failed: failed to start browse: socket closed");

  // This is a copy of the options with the factory replaced, so the start fails before there is a
  // responder to register with.
  auto options_without_responder = options();
  options_without_responder.create_responder = [] {
    return tl::expected<std::shared_ptr<mdns::Responder>, std::string>(
        tl::unexpected(std::string("address in use")));
  };
  failed = discovery_service_start(identity, 40000, options_without_responder);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "service registration failed: failed to create mDNS daemon: address in use");
}

// The counts trace the calls: the start registers once and a repeated "on" adds nothing, two "off"
// calls unregister once, and two more "on" calls bring the registrations to two.
TEST_F(DiscoveryServiceTest, AdvertisingFollowsTheWantedStateAndCallsTheResponderOnlyOnChange) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  ASSERT_TRUE(mdns_advertise_on(*service));  // already advertised: nothing to do
  EXPECT_EQ(responder->calls().registered.size(), 1u);

  ASSERT_TRUE(mdns_advertise_off(*service));
  ASSERT_TRUE(mdns_advertise_off(*service));
  EXPECT_EQ(responder->calls().unregistered.size(), 1u);
  EXPECT_FALSE(service->is_advertising());
  EXPECT_FALSE(responder->registered_now());

  ASSERT_TRUE(mdns_advertise_on(*service));
  ASSERT_TRUE(mdns_advertise_on(*service));
  EXPECT_EQ(responder->calls().registered.size(), 2u);
  EXPECT_TRUE(service->is_advertising());
}

// A change records what is wanted before it asks the responder, and what is real only after the
// responder agrees. A failure therefore leaves a difference, and the same call made again sees it
// and retries instead of taking the work as done.
TEST_F(DiscoveryServiceTest, AFailedChangeLeavesTheStatesApartSoTheNextCallTriesAgain) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  responder->fail_unregister = "busy";
  auto off = mdns_advertise_off(*service);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "service registration failed: failed to unregister: busy");
  EXPECT_TRUE(service->is_advertising());
  EXPECT_FALSE(service->wants_advertise());

  responder->fail_unregister.reset();
  ASSERT_TRUE(mdns_advertise_off(*service));
  EXPECT_FALSE(service->is_advertising());

  // The same in the other direction: advertising is now wanted but not in force, so the second
  // "on" registers.
  responder->fail_register = "busy";
  auto on = mdns_advertise_on(*service);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().display(), "service registration failed: failed to register service: busy");
  EXPECT_FALSE(service->is_advertising());
  responder->fail_register.reset();
  ASSERT_TRUE(mdns_advertise_on(*service));
  EXPECT_TRUE(service->is_advertising());
}

// A new name can't be edited into a live registration here: the service unregisters once and
// registers again with a rebuilt TXT record. The same name skips both calls, which spares peers a
// needless goodbye.
TEST_F(DiscoveryServiceTest, RenameReRegistersWithTheNewNameOnlyWhenItChanged) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  ASSERT_TRUE(mdns_rename(*service, "Kitchen"));
  EXPECT_EQ(responder->calls().registered.size(), 1u);

  ASSERT_TRUE(mdns_rename(*service, "Study"));
  const auto calls = responder->calls();
  ASSERT_EQ(calls.registered.size(), 2u);
  EXPECT_EQ(calls.unregistered.size(), 1u);
  // Index 0 is the registration made by the start, so index 1 is the one the rename made.
  EXPECT_EQ(calls.registered[1].txt[1], (std::pair<std::string, std::string>{"name", "Study"}));
  EXPECT_EQ(service->display_name(), "Study");
}

// While hidden, the rename just stores the name. The count stays at one until advertising is
// switched on, and the record built then carries "Study".
TEST_F(DiscoveryServiceTest, RenameWhileHiddenWaitsForTheNextRegistration) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  ASSERT_TRUE(mdns_advertise_off(*service));
  ASSERT_TRUE(mdns_rename(*service, "Study"));
  EXPECT_EQ(responder->calls().registered.size(), 1u);
  ASSERT_TRUE(mdns_advertise_on(*service));
  const auto calls = responder->calls();
  ASSERT_EQ(calls.registered.size(), 2u);
  EXPECT_EQ(calls.registered[1].txt[1].second, "Study");
}

// A rename can fail at either of its two responder calls, with different results. If registering
// fails, the old registration is already gone and the device is off the network. If unregistering
// fails, the old one is still in force. The new name is kept in both cases.
TEST_F(DiscoveryServiceTest, AFailedReRegistrationOnRenameIsRepairedByTheNextReconciliation) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  responder->fail_register = "gone";
  auto renamed = mdns_rename(*service, "Study");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().display(), "service registration failed: failed to register service: gone");
  EXPECT_FALSE(service->is_advertising());
  EXPECT_FALSE(responder->registered_now());

  responder->fail_register.reset();
  // Advertising was wanted all along, so this call finds it missing and registers, using the name
  // stored by the failed rename.
  ASSERT_TRUE(mdns_advertise_on(*service));
  EXPECT_TRUE(responder->registered_now());
  EXPECT_EQ(responder->calls().registered.back().txt[1].second, "Study");

  responder->fail_unregister = "stuck";
  renamed = mdns_rename(*service, "Hall");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().display(),
            "service registration failed: failed to unregister for rename: stuck");
  EXPECT_TRUE(service->is_advertising());
  EXPECT_EQ(service->display_name(), "Hall");
}

// A name the responder refused takes the device off the network; the next name (a
// shorter one) brings it back without waiting for a visibility change.
TEST_F(DiscoveryServiceTest, ARenameAfterAFailedOneRegistersAgain) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  responder->fail_register = "TXT entry longer than 255 bytes";
  EXPECT_EQ(service->announce_failure(), std::nullopt);
  // A TXT string has a one-byte length, so it holds at most 255 bytes, and "name=" with 300
  // letters makes 305. The refusal itself comes from fail_register set above, not from a length
  // check in the test.
  const auto failed = mdns_rename(*service, std::string(300, 'k'));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(responder->registered_now());
  // The failure stays to be shown until a registration succeeds.
  EXPECT_EQ(service->announce_failure(), failed.error().display());

  responder->fail_register.reset();
  // The refused name was stored, so "Kitchen" counts as a change although the device began with
  // it. Advertising is still wanted, which is why the rename registers even though nothing is
  // registered at this moment.
  ASSERT_TRUE(mdns_rename(*service, "Kitchen"));
  EXPECT_EQ(service->announce_failure(), std::nullopt);
  EXPECT_TRUE(service->is_advertising());
  EXPECT_TRUE(responder->registered_now());
  EXPECT_EQ(responder->calls().registered.back().txt[1].second, "Kitchen");

  // A failed announcement is shown until the device hides: nothing is to be announced
  // then.
  responder->fail_register = "busy";
  ASSERT_FALSE(mdns_rename(*service, "Den"));
  EXPECT_EQ(service->announce_failure(),
            "service registration failed: failed to register service: busy");
  responder->fail_register.reset();

  // The failed rename left nothing registered, so hiding changes what is wanted and clears the
  // failure text.
  ASSERT_TRUE(mdns_advertise_off(*service));
  EXPECT_EQ(service->announce_failure(), std::nullopt);
  // Hidden, a rename still registers nothing.
  const auto registered = responder->calls().registered.size();
  ASSERT_TRUE(mdns_rename(*service, "Study"));
  EXPECT_EQ(responder->calls().registered.size(), registered);
}

// The responder's calls are copied before the second stop, so the counts describe the first one:
// one unregistration and one shutdown. The second stop reports an error rather than passing as a
// success.
TEST_F(DiscoveryServiceTest, StopUnregistersShutsDownAndRefusesASecondStop) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  ASSERT_TRUE(discovery_service_stop(*service));
  const auto calls = responder->calls();
  EXPECT_EQ(calls.unregistered.size(), 1u);
  EXPECT_EQ(calls.shutdowns, 1);
  auto again = discovery_service_stop(*service);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "discovery service already stopped");
}

// Hiding has already unregistered the service, and stop must not take the absence of a
// registration for a failure.
TEST_F(DiscoveryServiceTest, StopOfAHiddenDeviceSucceeds) {
  auto service = start(test_identity(3, "Kitchen"));
  ASSERT_TRUE(service);
  ASSERT_TRUE(mdns_advertise_off(*service));
  EXPECT_TRUE(discovery_service_stop(*service));
}

}  // namespace
}  // namespace orb::mesh::testing
