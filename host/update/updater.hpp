#pragma once
// The application updater: reads the signed update feed, downloads a newer
// program, checks its signature and puts it in place of the installed one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host::update {

/// A newer version that the feed offers for this system.
struct UpdateOffer {
  std::string version;
  std::string notes;      // may be empty
  std::string pub_date;   // as the feed wrote it; may be empty
  std::string url;        // always https
  std::string signature;  // minisign signature file text
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order
  /// Minisign public key: base64 of the two-line key file, the key file
  /// itself, or its key line. Empty: every package is refused.
  std::string pubkey;
  std::string current_version;
  std::string target = "linux-x86_64";
  /// The installed program to replace; empty means the running one.
  std::filesystem::path program;
  /// An extra certificate authority to trust instead of the system's. Only
  /// test builds and tests set it.
  std::filesystem::path ca_file;
  /// The package manager's list of the files it installed for Vorn.
  std::filesystem::path package_list = "/var/lib/dpkg/info/vorn.list";
  std::size_t max_feed_bytes = 256 * 1024;
  std::size_t max_package_bytes = 512 * 1024 * 1024;
  std::chrono::seconds feed_timeout{30};
  std::chrono::seconds download_timeout{900};
};

class Updater {
 public:
  virtual ~Updater() = default;

  /// The newer version the feed offers, or none.
  virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
  /// Downloads the version the last check offered and verifies it; the
  /// verified package waits beside the program for `install`.
  virtual std::expected<void, std::string> download(std::string_view version) = 0;
  /// Puts the downloaded and verified package in place of the program.
  virtual std::expected<void, std::string> install(std::string_view version) = 0;
  virtual std::expected<void, std::string> download_and_install(std::string_view version) = 0;
};

std::unique_ptr<Updater> make_updater(UpdaterSettings settings);

/// The file that keeps the previous program until the new one has started.
std::filesystem::path previous_program_path(const std::filesystem::path& program);

/// Called by a freshly started program: the previous one is no longer needed.
/// An empty path means the running program.
void finish_update(const std::filesystem::path& program = {});

}  // namespace vorn::host::update
