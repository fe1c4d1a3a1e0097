#pragma once
// The desktop facilities that the page reaches through facility commands.
// They need no window: vorn-cli serves the same commands.

#include "credential_store.hpp"
#include "opener.hpp"
#include "process.hpp"
#include "store.hpp"
#include "updater.hpp"

#include <memory>
#include <string>

namespace vorn::host::platform {

struct Facilities {
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Process> process;
  std::unique_ptr<Stores> store;
  std::unique_ptr<Updater> updater;
  std::string updater_version;  // the running program's, reported with an offer
  std::unique_ptr<CredentialStore> credentials;
};

}  // namespace vorn::host::platform
