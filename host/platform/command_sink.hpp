#pragma once
// What the platform layer hands the page's host calls to. The layer knows
// nothing of how commands are found, checked or run.

#include "common/command_result.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace vorn::host {

using CommandReply = std::function<void(CommandResult)>;

/// Runs `command` with `args` and calls `reply` exactly once with the
/// outcome, from any thread; returns at once.
using CommandSink =
    std::function<void(std::string command, nlohmann::ordered_json args, CommandReply reply)>;

}  // namespace vorn::host
