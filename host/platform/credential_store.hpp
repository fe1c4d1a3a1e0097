#pragma once
// Secrets kept by the desktop's credential store, one item per key.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::host::platform {

inline constexpr std::string_view default_credential_service = "org.vorn.messenger";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  /// The secret stored under `key`, or nullopt when there is none.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view key) = 0;

  /// Stores `value` under `key`, replacing any earlier secret.
  virtual std::expected<void, std::string> set(std::string_view key, std::string_view value) = 0;

  /// Removes the secret under `key`; succeeds when there was none.
  virtual std::expected<void, std::string> remove(std::string_view key) = 0;
};

/// The platform's credential store, with items filed under `service`.
/// Safe to call from any thread.
std::unique_ptr<CredentialStore> make_credential_store(
    std::string_view service = default_credential_service);

}  // namespace vorn::host::platform
