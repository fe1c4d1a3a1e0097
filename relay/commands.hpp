#pragma once
// The host's relay commands: messaging and coins, one relay exchange each.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/command_result.hpp"
#include "relay/transport.hpp"

namespace vorn::relay {

struct CommandEntry {
  std::string_view name;  // "push_envelope", ...
  asio::awaitable<CommandResult> (*run)(nlohmann::ordered_json args, TransportLimits limits);
};

// The five relay commands, in the order of the command table.
std::span<const CommandEntry> commands();

}  // namespace vorn::relay
