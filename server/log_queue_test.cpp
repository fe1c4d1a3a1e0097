#include "server/log_queue.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("vorn-relay-log-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

// What log rotation does: the file is moved away, then the relay told to open its name again.
TEST_F(LogFile, ReopenFollowsRotation) {
  const auto file = m_dir / "relay.log";
  std::ofstream(file) << "kept\n";
  {
    auto log = LogQueue::to_file(file);
    ASSERT_TRUE(log.has_value()) << log.error();
    (*log)->line("before");
    // The line must be out before the file moves; the queue writes it on its own thread.
    for (int i = 0; i < 200 && contents(file) != "kept\nbefore\n"; ++i) ::usleep(10000);
    fs::rename(file, m_dir / "relay.log.1");
    (*log)->reopen();
    (*log)->line("after");
  }
  EXPECT_EQ(contents(m_dir / "relay.log.1"), "kept\nbefore\n");
  EXPECT_EQ(contents(file), "after\n");
}

TEST_F(LogFile, AFileThatCannotBeReopenedKeepsTheOldOne) {
  const auto file = m_dir / "relay.log";
  {
    auto log = LogQueue::to_file(file);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
    fs::rename(file, m_dir / "old.log");
    fs::create_directory(file);  // the name now holds something that is no file
    (*log)->reopen();
    (*log)->line("still here");
  }
  EXPECT_EQ(contents(m_dir / "old.log"),
            "vorn-relay: cannot reopen the log file " + file.string() +
                ": Is a directory; still writing to the old one\nstill here\n");

  auto refused = LogQueue::to_file(m_dir / "missing" / "relay.log");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Cannot open the log file " +
                                 (m_dir / "missing" / "relay.log").string() +
                                 ": No such file or directory");
}

}  // namespace
}  // namespace vorn::relay_server
