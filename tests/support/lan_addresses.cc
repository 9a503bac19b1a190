#include "support/lan_addresses.h"

#include <vector>

namespace orb::test {
namespace {

bool is_ipv6(std::string_view address) {
  return address.find(':') != std::string_view::npos;
}

}  // namespace

tl::expected<void, std::string> add_device_address(const TestLan& lan, std::size_t device,
                                                   std::string_view address_with_prefix) {
  std::vector<std::string> command{"ip",
                                   is_ipv6(address_with_prefix) ? "-6" : "-4",
                                   "address",
                                   "add",
                                   std::string(address_with_prefix),
                                   "dev",
                                   std::string(TestLan::kLinkName)};
  if (is_ipv6(address_with_prefix)) command.push_back("nodad");
  auto done = lan.run_expecting_success(lan.namespace_name(device), std::move(command));
  if (!done) return tl::unexpected(done.error());
  return {};
}

tl::expected<std::string, std::string> add_dead_address(const TestLan& lan, std::size_t device,
                                                        std::string_view address) {
  auto done = lan.run_expecting_success(
      lan.namespace_name(device),
      {"ip", is_ipv6(address) ? "-6" : "-4", "neigh", "replace", std::string(address), "lladdr",
       std::string(kDeadNeighbourMac), "dev", std::string(TestLan::kLinkName), "nud", "permanent"});
  if (!done) return tl::unexpected(done.error());
  return std::string(address);
}

}  // namespace orb::test
