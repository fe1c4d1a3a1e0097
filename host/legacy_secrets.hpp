#pragma once
// Earlier installations kept the key record in a plain file in the data
// folder. The credential store that the commands use moves such a record into
// the keychain the first time it is asked for it, and deletes the file once
// the keychain holds it: the plain file is never an identity of its own.

#include "host/platform/credential_store.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace vorn::host {

/// The plain file of earlier installations, in the data folder.
inline constexpr std::string_view legacy_secrets_file = "vorn-secrets.json";

/// `keychain`, with the records of `legacy_file` moved into it when read.
/// A keychain that fails is reported as failing: the file is not a fallback.
std::unique_ptr<platform::CredentialStore> with_legacy_records_moved(
    std::unique_ptr<platform::CredentialStore> keychain, std::filesystem::path legacy_file);

}  // namespace vorn::host
