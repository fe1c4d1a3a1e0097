#pragma once
// The relays the window may reach: the origins the user configured, kept by
// the host so that a script in the page cannot point the relay commands at
// any other host and port.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::host {

/// The file in the data folder that holds the configured origins.
inline constexpr std::string_view relay_origins_file = "relay-origins.json";

class RelayOrigins {
 public:
  /// Reads `file`; when it is missing or unreadable, `defaults` stand.
  RelayOrigins(std::filesystem::path file, std::vector<std::string> defaults);

  /// Replaces the list and writes it through; on a failed write nothing changes.
  std::expected<void, std::string> set(std::vector<std::string> origins);

  [[nodiscard]] std::vector<std::string> list() const;

  /// Whether a relay command may connect where its arguments say: yes when
  /// they name a host and port inside the list, or no well-formed host and
  /// port at all (the command refuses those itself); the refusal text otherwise.
  [[nodiscard]] std::expected<void, std::string> check(const nlohmann::ordered_json& args) const;

 private:
  std::filesystem::path m_file;
  mutable std::mutex m_mutex;  // commands run on several worker threads
  std::vector<std::string> m_origins;
};

/// Where a relay is reached.
struct RelayOrigin {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const RelayOrigin&) const = default;
};

/// Splits "host:port" as the page does: the host is the text before the first
/// colon, the port the leading digits after it; nullopt when there are none
/// or they do not fit a port.
std::optional<RelayOrigin> split_origin(std::string_view origin);

}  // namespace vorn::host
