#pragma once
// The host's full command set: the relay commands, the history commands and
// the facility commands, with the objects they work on.

#include "host/app_context.hpp"
#include "host/command_registry.hpp"
#include "host/facilities.hpp"
#include "host/platform/file_dialogs.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

namespace history {
class History;
}
namespace delivery {
class Delivery;
}
namespace backup {
class BackupCommands;
}
class RelayOrigins;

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
  /// The program's own command line (argv), which a restart runs again.
  std::vector<std::string> arguments = {};
  /// Test variant only: where the history stops on the way from a relay's
  /// answer to a filed message (see history/stop_points.hpp).
  std::function<void(std::string_view)> history_checkpoint = {};
  /// Test variant only: answers the file dialogs in place of the person.
  std::unique_ptr<platform::FileChooser> chooser = {};
};

class AppCommands {
 public:
  /// Creates the facilities (opener, process, key-value files, updater,
  /// credential store, in that order) from `context` and registers their
  /// commands, the history commands and the relay commands.
  AppCommands(const AppContext& context, AppCommandOptions options);
  ~AppCommands();
  AppCommands(const AppCommands&) = delete;
  AppCommands& operator=(const AppCommands&) = delete;

  [[nodiscard]] const CommandRegistry& registry() const { return m_registry; }

 private:
  Facilities m_facilities;  // the registry's commands point into these
  std::unique_ptr<history::History> m_history;
  std::unique_ptr<RelayOrigins> m_origins;
  std::unique_ptr<delivery::Delivery> m_delivery;
  CommandRegistry m_registry;
  std::unique_ptr<platform::FileChooser> m_chooser;
  std::unique_ptr<backup::BackupCommands> m_backup;  // its worker ends first
};

}  // namespace vorn::host
