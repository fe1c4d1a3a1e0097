#pragma once
// The host's full command set: the five relay commands and the facility
// commands, with the facility objects they work on.

#include "command_registry.hpp"

#include <expected>
#include <memory>
#include <string>

namespace vorn::host {

class AppCommands {
 public:
  virtual ~AppCommands() = default;
  [[nodiscard]] virtual const CommandRegistry& registry() const = 0;
};

struct AppCommandOptions {
  /// Test variant only: the updater reads its endpoint, trusted authority and
  /// public key from VORN_TEST_UPDATE_ENDPOINT, _CA and _PUBKEY.
  bool test_update_server = false;
};

/// Creates the facilities (opener, process, store, credential store, in that
/// order) and registers their commands and the relay commands.
std::expected<std::unique_ptr<AppCommands>, std::string> make_app_commands(
    AppCommandOptions options = {});

}  // namespace vorn::host
