#pragma once
// The desktop facilities that the page reaches through facility commands.
// They need no window: vorn-cli serves the same commands.

#include "host/platform/credential_store.hpp"
#include "host/platform/opener.hpp"
#include "host/platform/process.hpp"
#include "host/platform/key_value_files.hpp"
#include "host/update/updater.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vorn::host {

// Every facility is there, except the process for a caller that cannot be
// restarted (vorn-cli).
struct Facilities {
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Process> process;  // may be null
  std::unique_ptr<platform::KeyValueFiles> key_value_files;
  std::unique_ptr<update::Updater> updater;
  std::string updater_version;  // the running program's, reported with an offer
  std::unique_ptr<platform::CredentialStore> credentials;
  /// The credential items the host keeps for itself: the keychain commands
  /// refuse them.
  std::vector<std::string> host_secrets;
};

}  // namespace vorn::host
