#pragma once
// The network a client address belongs to, as the relay's per-peer limits
// count it: one person easily holds many addresses of one network (a /24 of
// IPv4, and any number of IPv6 addresses in their /64), rarely many networks.

#include <string>
#include <string_view>

namespace vorn::relay_server {

/// "a.b.c.0/24" for an IPv4 address (also when mapped into IPv6),
/// "h:h:h:h::/64" for an IPv6 one; other text comes back unchanged.
std::string network_prefix(std::string_view address);

}  // namespace vorn::relay_server
