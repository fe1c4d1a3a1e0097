#include "host/platform/profile_folder.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace vorn::host::platform {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("Cannot create the folder " + dir.string() + ": " +
                           std::strerror(errno));
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0)
    return std::unexpected("Cannot read the folder " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  // Messages, keys and contacts live here: a folder another user can list or
  // enter would show them at least their names and sizes.
  if ((status.st_mode & 077) != 0 && ::chmod(dir.c_str(), status.st_mode & 0700) != 0)
    return std::unexpected("Cannot restrict the folder " + dir.string() + ": " +
                           std::strerror(errno));
  return {};
}

std::expected<ProfileLock, std::string> ProfileLock::acquire(const std::filesystem::path& dir) {
  const auto path = dir / file_name;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid())
    return std::unexpected("Cannot open the lock file " + path.string() + ": " +
                           std::strerror(errno));
  // An advisory lock on the open file: it goes with the last descriptor, so a
  // crashed program leaves no stale lock behind.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::string(held_text));
    return std::unexpected("Cannot lock " + path.string() + ": " + std::strerror(errno));
  }
  return ProfileLock(std::move(fd));
}

}  // namespace vorn::host::platform
