#pragma once
// The "desktop:*" commands: the page's notifications and unread total, shown
// by the desktop (host/platform/desktop.hpp). Only the window has them.

#include "host/command_registry.hpp"
#include "host/platform/desktop.hpp"

namespace vorn::host {

/// Adds the desktop commands; `desktop` must outlive every dispatch.
void register_desktop_commands(CommandRegistry& registry, platform::Desktop& desktop);

}  // namespace vorn::host
