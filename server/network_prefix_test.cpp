/*
 * Table test of network_prefix: addresses that differ only inside their /24 or /64 map to one
 * prefix, a mapped IPv4 address joins its plain IPv4 network, and empty or unparsable text passes
 * through unchanged.
 */
#include "server/network_prefix.hpp"

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

TEST(NetworkPrefix, AddressesOfOneNetworkCountAsOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.113.0/24"},
      {"203.0.113.250", "203.0.113.0/24"},
      {"203.0.114.7", "203.0.114.0/24"},
      {"::ffff:203.0.113.9", "203.0.113.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [address, prefix] : cases) EXPECT_EQ(network_prefix(address), prefix) << address;
}

}  // namespace
}  // namespace vorn::relay_server
