/*
 * Tests make_private_folder and ProfileLock: the resulting folder modes under a permissive umask,
 * refusal of a plain file, the lock's exclusivity within one process and from a forked child, its
 * release when the holder's descriptor closes or the holder exits, and refusal of a lock file
 * planted as a symbolic link.
 */
#include "host/platform/profile_folder.hpp"
#include "host/platform/tests/test_temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vorn::host::platform {
namespace {

using testing::TempDir;

// lstat reports a link as itself rather than its target. The mask keeps the permission bits,
// including setuid, setgid and sticky.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(ProfileFolder, IsCreatedAndKeptForTheOwnerAlone) {
  TempDir dir;
  // Under umask 022 a plain mkdir would give 0755, so a 0700 result shows the function asks for
  // owner-only access itself. The same umask lets the mkdir at 0755 below really get group and
  // other bits.
  const auto old_mask = ::umask(022);
  const auto fresh = dir.path() / "share" / "org.vorn.messenger";
  ASSERT_TRUE(make_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  // A folder an earlier version left open to everyone is closed again.
  const auto wide = dir.path() / "wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  ASSERT_TRUE(make_private_folder(wide));
  EXPECT_EQ(mode_of(wide), 0700u);
  ::umask(old_mask);

  dir.write("file", "x");
  EXPECT_EQ(make_private_folder(dir.path() / "file").error(),
            (dir.path() / "file").string() + " is not a folder");
}

TEST(ProfileLock, OneHolderAtATimeAndFreedWhenItsProcessEnds) {
  TempDir dir;
  {
    auto first = ProfileLock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(mode_of(dir.path() / ProfileLock::file_name), 0600u);
    // Even this same process is refused, because acquire opens a new descriptor whose flock
    // conflicts with the first.
    EXPECT_EQ(ProfileLock::acquire(dir.path()).error(), ProfileLock::held_text);

    // Another process sees the lock as held too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code: 0 if it got the lock, 3 if not. _exit skips the
    // test framework's teardown in the child.
    if (child == 0) ::_exit(ProfileLock::acquire(dir.path()) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }
  // Leaving the block destroyed `first`, whose descriptor closing frees the lock.
  EXPECT_TRUE(ProfileLock::acquire(dir.path()));

  // A process that dies holding it leaves nothing stale behind.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child exits without destroying `held`. Only the system closing its descriptor frees the
  // lock.
  if (holder == 0) {
    auto held = ProfileLock::acquire(dir.path());
    ::_exit(held ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(ProfileLock::acquire(dir.path()));

  // A lock file planted as a link is not followed.
  TempDir other;
  // The link points at a file that does not exist; O_NOFOLLOW makes open fail rather than create
  // it.
  std::filesystem::create_symlink(other.path() / "elsewhere",
                                  other.path() / ProfileLock::file_name);
  EXPECT_FALSE(ProfileLock::acquire(other.path()));
  EXPECT_FALSE(std::filesystem::exists(other.path() / "elsewhere"));
}

}  // namespace
}  // namespace vorn::host::platform
