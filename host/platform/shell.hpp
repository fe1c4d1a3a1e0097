#pragma once
// The window: one web view showing the embedded user interface, with the
// page's host calls dispatched to the command registry.

#include "app_context.hpp"
#include "command_registry.hpp"

#include <asio/any_io_executor.hpp>
#include <expected>
#include <string>

namespace vorn::host::platform {

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window (test builds only)
  // WebKit's mock capture devices instead of real cameras (test builds only)
  bool mock_cameras = false;
};

/// Opens the window "main" on the entry page and runs the event loop on the
/// calling thread until the window closes. Host calls run on `executor`.
std::expected<void, std::string> run_shell(const AppContext& context,
                                           const CommandRegistry& registry,
                                           const asio::any_io_executor& executor,
                                           const ShellOptions& options);

}  // namespace vorn::host::platform
