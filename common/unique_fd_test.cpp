/*
 * Exercises UniqueFd's ownership rules on real pipe descriptors, using fcntl with F_GETFD to tell
 * whether a descriptor number is still open.
 */
#include "common/unique_fd.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace vorn {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerEnds) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The write end stays owned outside the inner scope, so its staying open shows that only the
  // moved read end was closed.
  const UniqueFd write_end(pipe_ends[1]);
  {
    UniqueFd first(pipe_ends[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), pipe_ends[0]);
    EXPECT_TRUE(is_open(pipe_ends[0]));
  }
  EXPECT_FALSE(is_open(pipe_ends[0]));
  EXPECT_TRUE(is_open(write_end.get()));
}

TEST(UniqueFd, AssigningClosesWhatWasHeld) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd held(pipe_ends[0]);
  held = UniqueFd(pipe_ends[1]);
  EXPECT_FALSE(is_open(pipe_ends[0]));
  EXPECT_TRUE(is_open(pipe_ends[1]));
}

TEST(UniqueFd, CloseReportsFailureAndLeavesNothingToCloseAgain) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const UniqueFd write_end(pipe_ends[1]);
  UniqueFd read_end(pipe_ends[0]);
  ::close(pipe_ends[0]);  // closed behind the owner's back
  // With the descriptor already gone, close() reports EBADF once; after that it holds -1 and
  // returns 0.
  EXPECT_EQ(read_end.close(), EBADF);
  EXPECT_EQ(read_end.close(), 0);
  EXPECT_FALSE(read_end.valid());
}

}  // namespace
}  // namespace vorn
