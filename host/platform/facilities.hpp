#pragma once
// The desktop facilities that the page reaches through facility commands.
// They need no window: vorn-cli serves the same commands.

#include "credential_store.hpp"
#include "opener.hpp"
#include "process.hpp"
#include "store.hpp"

#include <memory>

namespace vorn::host::platform {

struct Facilities {
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Process> process;
  std::unique_ptr<Stores> store;
  std::unique_ptr<CredentialStore> credentials;
};

}  // namespace vorn::host::platform
