#pragma once
// The "backup:*" commands: export and import of a backup, and where a
// running one stands.

#include "host/command_registry.hpp"
#include "host/history/history.hpp"
#include "host/platform/credential_store.hpp"
#include "host/platform/file_dialogs.hpp"

#include <memory>

namespace vorn::host::backup {

struct BackupCommandOptions {
  /// Asks the person for places; null where there is no window (vorn-cli).
  platform::FileChooser* chooser = nullptr;
  /// Whether a caller may name the file itself ("path"): vorn-cli, run by
  /// hand, may; the window's page may not, so that it cannot write or read
  /// anywhere the person did not choose.
  bool paths_from_caller = false;
  /// Where the automatic backups' choice is kept; empty: no automatic backups.
  std::filesystem::path automatic_settings = {};
};

class BackupCommands {
 public:
  /// Adds the commands; `history` and `credentials` must outlive every dispatch.
  BackupCommands(CommandRegistry& registry, history::History& history,
                 platform::CredentialStore& credentials, BackupCommandOptions options);
  ~BackupCommands();
  BackupCommands(const BackupCommands&) = delete;
  BackupCommands& operator=(const BackupCommands&) = delete;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace vorn::host::backup
