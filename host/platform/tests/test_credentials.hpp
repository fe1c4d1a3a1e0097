#pragma once
// An in-memory credential store for tests and benches of code that keeps
// secrets; it can be locked, as a desktop keyring can.

#include "host/platform/credential_store.hpp"

#include <map>
#include <string>

namespace vorn::host::platform::testing {

class MemoryCredentials final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override {
    if (locked) return std::unexpected(std::string("Secret Service is locked"));
    const auto found = items.find(std::string(key));
    return found == items.end() ? std::nullopt : std::optional(found->second);
  }
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    if (locked) return std::unexpected(std::string("Secret Service is locked"));
    items[std::string(key)] = value;
    return {};
  }
  std::expected<void, std::string> remove(std::string_view key) override {
    items.erase(std::string(key));
    return {};
  }

  std::map<std::string, std::string> items;
  bool locked = false;
};

}  // namespace vorn::host::platform::testing
