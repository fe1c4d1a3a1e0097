/*
 * Reduces an address to its network: IPv4, also when mapped into IPv6, keeps its first three bytes
 * as a /24, IPv6 keeps its first eight as a /64, and unparsable text comes back as given.
 */
#include "server/network_prefix.hpp"

#include <asio/ip/address.hpp>

namespace vorn::relay_server {

std::string network_prefix(std::string_view address) {
  std::error_code error;
  auto parsed = asio::ip::make_address(std::string(address), error);
  if (error) return std::string(address);
  // Unmapping first makes ::ffff:a.b.c.d count with plain a.b.c.d.
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
    parsed = asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6());
  if (parsed.is_v4()) {
    auto bytes = parsed.to_v4().to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = parsed.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vorn::relay_server
