#pragma once
// Runs one job on a short-lived thread with a stack of a chosen size.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vorn::host {

/// Runs `job` on a new thread with `stack_bytes` of stack and waits for it.
/// Fails only when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& job);

}  // namespace vorn::host
