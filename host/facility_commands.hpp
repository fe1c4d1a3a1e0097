#pragma once
// The facility commands of host/COMMANDS.md: "store:*", "keychain:*",
// "opener:*" and "process:restart".

#include "host/command_registry.hpp"
#include "host/facilities.hpp"

namespace vorn::host {

/// Adds the facility commands; `facilities` must outlive every dispatch.
void register_facility_commands(CommandRegistry& registry, Facilities& facilities);

}  // namespace vorn::host
