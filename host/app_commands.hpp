#pragma once
// The host's full command set: the five relay commands and the facility
// commands, with the facility objects they work on.

#include "command_registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::host {

class AppCommands {
 public:
  virtual ~AppCommands() = default;
  [[nodiscard]] virtual const CommandRegistry& registry() const = 0;
};

enum class Caller {
  // The window's page: relay commands reach only the configured relay
  // origins, which the page sets with "relays:set_origins"; restarts are paced.
  window,
  // vorn-cli, run by hand: relay commands connect where they are told (its
  // "relays:set_origins" still sets the window's list), and there is no
  // "process:restart" (it would only start the CLI again).
  command_line,
};

struct AppCommandOptions {
  Caller caller = Caller::window;
  /// Test variant only: the updater reads its endpoint, trusted authority and
  /// public key from VORN_TEST_UPDATE_ENDPOINT, _CA and _PUBKEY.
  bool test_update_server = false;
  /// Test variant only: where the history stops on the way from a relay's
  /// answer to a filed message (see history/stop_points.hpp).
  std::function<void(std::string_view)> history_checkpoint = {};
};

/// Creates the facilities (opener, process, store, credential store, in that
/// order) and registers their commands and the relay commands.
std::expected<std::unique_ptr<AppCommands>, std::string> make_app_commands(
    AppCommandOptions options = {});

}  // namespace vorn::host
