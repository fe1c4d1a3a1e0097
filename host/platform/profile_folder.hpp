#pragma once
// The profile's data folder: the owner's alone, and used by one running
// program at a time.

#include "common/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace vorn::host::platform {

/// Creates `dir` (and its missing parents) with owner-only access, and takes
/// group and other access away from it when an earlier run left it wider.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir);

/// A lock on a profile folder, held while this object lives (and released by
/// the system when the process ends, however it ends). Not inherited by
/// programs this one starts.
class ProfileLock {
 public:
  inline static constexpr std::string_view file_name = "vorn.lock";

  /// Takes the lock of `dir` without waiting; fails when another process
  /// holds it, with `held_text` as the error.
  static std::expected<ProfileLock, std::string> acquire(const std::filesystem::path& dir);
  /// The error `acquire` gives when another process holds the lock.
  static constexpr std::string_view held_text = "Another Vorn is already running with this profile";

 private:
  explicit ProfileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
  UniqueFd m_fd;
};

}  // namespace vorn::host::platform
