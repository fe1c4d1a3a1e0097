#pragma once
// HTTPS requests for the updater (libcurl): certificates checked, HTTPS only,
// also across redirects, bounded in time and size.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace vorn::host::update {

struct HttpsLimits {
  std::size_t max_bytes = 0;
  std::chrono::seconds timeout{30};
  /// Trusted instead of the system's authorities when set (tests only).
  std::filesystem::path ca_file;
};

struct HttpsResponse {
  long status = 0;
  std::string body;
};

/// GET into memory.
std::expected<HttpsResponse, std::string> https_get(const std::string& url,
                                                    const HttpsLimits& limits);

/// GET into the open file `fd`; answers the status. A body beyond the limit or
/// cut short is a failure.
std::expected<long, std::string> https_download(const std::string& url, int fd,
                                                const HttpsLimits& limits);

}  // namespace vorn::host::update
