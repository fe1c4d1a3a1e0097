#pragma once
// The "history:*" commands over the message history, and the poll command
// that keeps what a relay handed over before the page sees it.

#include "host/command_registry.hpp"
#include "host/history/history.hpp"

namespace vorn::host::history {

/// Adds the history commands; `history` must outlive every dispatch.
void register_history_commands(CommandRegistry& registry, History& history);

/// Wraps the relay's poll command: the envelopes of a successful answer are
/// kept in `history` before the answer is returned.
CommandTask keep_polled(History& history, CommandTask poll);

}  // namespace vorn::host::history
