#pragma once
// The relay's log: lines go to a bounded queue that a thread of its own
// writes out, so a slow, stalled or vanished reader of standard error can
// never hold up or stop serving. When the queue is full, lines are dropped
// and counted, and the count is written once there is room again.

#include <condition_variable>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::relay_server {

class LogQueue {
 public:
  /// Writes to file descriptor `fd`, holding at most `capacity` lines.
  explicit LogQueue(int fd = 2, std::size_t capacity = 1024);
  /// Appends to `file`, which is opened here (created with mode 0640 when missing).
  static std::expected<std::unique_ptr<LogQueue>, std::string> to_file(
      const std::filesystem::path& file, std::size_t capacity = 1024);
  /// Writes what is queued, giving a stalled reader at most about a second.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  /// Queues one line (a line feed is added); never blocks.
  void line(std::string text);
  /// Opens the log file again by its name (after rotation moved it away); the lines not yet
  /// written go to the new one. When the file cannot be opened, the old one is kept and says so.
  void reopen();
  /// Lines dropped so far because the queue was full.
  std::uint64_t dropped() const;

 private:
  void loop();
  bool write_out(std::string_view text);

  void reopen_now();

  int m_fd;
  std::size_t m_capacity;
  /// Set for a log file: m_fd is then owned, and closed or replaced here.
  std::filesystem::path m_file;
  bool m_reopen = false;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::string> m_lines;
  std::uint64_t m_dropped = 0;
  std::uint64_t m_dropped_reported = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace vorn::relay_server
