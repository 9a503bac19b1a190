// The browse channel under a reader that falls behind: one waiting event per instance
// (the latest, in the place of the first), searches apart from instances, and nothing
// beyond the bound.
#include "orb/mesh/discovery/mdns/browse_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orb::mesh::mdns {
namespace {

const std::string kType = "_veltrino._tcp.local.";

// These helpers build the full name from the label in the same way, so found("a"), resolved("a",
// 1) and removed("a") speak of one instance and compete for one place in the channel.
BrowseEvent resolved(const std::string& label, std::uint16_t port) {
  ResolvedService service;
  service.service_type = kType;
  service.fullname = label + "." + kType;
  service.port = port;
  return browse_event::ServiceResolved{service};
}
BrowseEvent found(const std::string& label) {
  return browse_event::ServiceFound{kType, label + "." + kType};
}
BrowseEvent removed(const std::string& label) {
  return browse_event::ServiceRemoved{kType, label + "." + kType};
}

// The last branch takes whatever the others did not match, which is the stopped search. A new kind
// of event would also read as "stopped" until it gets a branch of its own.
std::string describe(const BrowseEvent& event) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, browse_event::ServiceResolved>) {
          // The label is what stands before the first dot, so "a._veltrino._tcp.local." with port
          // 1 reads "resolved a:1". Labels used in these tests must not contain a dot themselves.
          return "resolved " + value.service.fullname.substr(0, value.service.fullname.find('.')) +
                 ":" + std::to_string(value.service.port);
        } else if constexpr (std::is_same_v<T, browse_event::ServiceFound>) {
          return "found " + value.fullname.substr(0, value.fullname.find('.'));
        } else if constexpr (std::is_same_v<T, browse_event::ServiceRemoved>) {
          return "removed " + value.fullname.substr(0, value.fullname.find('.'));
        } else if constexpr (std::is_same_v<T, browse_event::SearchStarted>) {
          return "started";
        } else {
          return "stopped";
        }
      },
      event);
}

// Closing comes first so that the loop can end: a closed channel hands out what waited and then an
// empty optional. A drained channel can't be pushed to again.
std::vector<std::string> drain(BrowseChannel& channel) {
  std::vector<std::string> lines;
  channel.close();
  while (auto event = channel.recv())
    lines.push_back(describe(*event));
  return lines;
}

TEST(BrowseChannel, KeepsTheLatestStateOfEachInstanceInItsFirstPlace) {
  struct Case {
    const char* what;
    std::vector<BrowseEvent> pushed;
    std::vector<std::string> taken;
  };
  // In the first case the resolution of "a" overwrites the waiting "found a" and keeps its place
  // before "b", so three pushes leave two events. In the last case the stopped search replaces the
  // started one in the same way, while the instance between them is untouched.
  const std::vector<Case> cases = {
      {"distinct instances keep their order",
       {found("a"), found("b"), resolved("a", 1)},
       {"resolved a:1", "found b"}},
      {"a thousand re-resolutions of one instance are one",
       [] {
         std::vector<BrowseEvent> many;
         for (std::uint16_t port = 1; port <= 1000; ++port)
           many.push_back(resolved("a", port));
         return many;
       }(),
       {"resolved a:1000"}},
      {"a removal replaces what waited",
       {resolved("a", 1), resolved("b", 2), removed("a")},
       {"removed a", "resolved b:2"}},
      {"searches and instances do not meet",
       {browse_event::SearchStarted{kType}, resolved("a", 1), browse_event::SearchStopped{kType}},
       {"stopped", "resolved a:1"}},
  };
  // Every case needs its own channel, because drain closes the one it reads.
  for (const auto& entry : cases) {
    BrowseChannel channel;
    for (const auto& event : entry.pushed)
      EXPECT_TRUE(channel.push(event)) << entry.what;
    EXPECT_EQ(drain(channel), entry.taken) << entry.what;
  }
}

// The bound counts waiting instances, not pushes. A full channel refuses a new name, but it
// accepts news of "i0", which overwrites an event already waiting and leaves the count at
// kCapacity. Taking one event frees a place, and the name refused before then gets in.
TEST(BrowseChannel, RefusesNewInstancesBeyondItsBoundButStillUpdatesWaitingOnes) {
  BrowseChannel channel;
  for (std::size_t number = 0; number < BrowseChannel::kCapacity; ++number)
    ASSERT_TRUE(channel.push(found("i" + std::to_string(number))));
  EXPECT_FALSE(channel.push(found("one-more")));
  EXPECT_TRUE(channel.push(resolved("i0", 7)));
  EXPECT_EQ(channel.queued(), BrowseChannel::kCapacity);
  EXPECT_EQ(describe(*channel.recv()), "resolved i0:7");
  EXPECT_TRUE(channel.push(found("one-more")));
}

// Closing shuts the way in at once but loses nothing: "b" is refused, "a" is still handed out, and
// after that recv returns an empty optional, which tells the reader to finish.
TEST(BrowseChannel, NothingIsTakenAfterClosingButWhatWaited) {
  BrowseChannel channel;
  channel.push(found("a"));
  channel.close();
  EXPECT_FALSE(channel.push(found("b")));
  EXPECT_EQ(describe(*channel.recv()), "found a");
  EXPECT_FALSE(channel.recv().has_value());
}

}  // namespace
}  // namespace orb::mesh::mdns
