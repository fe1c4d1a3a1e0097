#pragma once
// Stops on the way from a relay's answer to a filed message, and along a
// backup's export or import ("backup", passed every 1024 messages), for the
// test program only: the crash tests end the program, or its page, exactly
// there.

#include "host/history/history.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::host::history {

/// A checkpoint that stops at the n-th pass of a point, as `spec` says:
/// "point:n:kill" ends the program at once, as a crash would; "point:n:hold"
/// keeps the call waiting for `hold_seconds`, time for a test to end the
/// page's process. Either first creates the file `mark` (when given), so that
/// the test knows the point was reached.
std::expected<Checkpoint, std::string> stop_at(std::string_view spec, std::filesystem::path mark,
                                               int hold_seconds = 5);

}  // namespace vorn::host::history
