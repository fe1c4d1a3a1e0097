#pragma once
// The network side of vorn-relay: listeners, one coroutine per connection,
// and the database thread that every request's storage work runs on.

#include <expected>
#include <string>

#include "server/config.hpp"
#include "server/relay_service.hpp"

namespace vorn::relay_server {

/// Listens on every configured address, prints one ready line per address, and serves until SIGINT
/// or SIGTERM.
std::expected<void, std::string> run_relay(const Config& config, RelayService& service);

}  // namespace vorn::relay_server
