#include "server/log_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

namespace vorn::relay_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int wait_slice_ms = 100;
constexpr auto drain_limit = std::chrono::seconds(1);

int open_for_append(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

}  // namespace

std::expected<std::unique_ptr<LogQueue>, std::string> LogQueue::to_file(
    const std::filesystem::path& file, std::size_t capacity) {
  const int fd = open_for_append(file);
  if (fd < 0)
    return std::unexpected("Cannot open the log file " + file.string() + ": " +
                           std::error_code(errno, std::generic_category()).message());
  auto queue = std::make_unique<LogQueue>(fd, capacity);
  std::lock_guard lock(queue->m_mutex);
  queue->m_file = file;
  return queue;
}

void LogQueue::reopen() {
  {
    std::lock_guard lock(m_mutex);
    if (m_file.empty()) return;
    m_reopen = true;
  }
  m_wake.notify_one();
}

// Runs on the writing thread, so that no line is ever written to a closed descriptor.
void LogQueue::reopen_now() {
  const int fd = open_for_append(m_file);
  if (fd < 0) {
    const auto why = std::error_code(errno, std::generic_category()).message();
    write_out("vorn-relay: cannot reopen the log file " + m_file.string() + ": " + why +
              "; still writing to the old one\n");
    return;
  }
  ::close(std::exchange(m_fd, fd));
}

LogQueue::LogQueue(int fd, std::size_t capacity)
    : m_fd(fd), m_capacity(capacity), m_thread([this] { loop(); }) {}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
  if (!m_file.empty()) ::close(m_fd);
}

void LogQueue::line(std::string text) {
  {
    std::lock_guard lock(m_mutex);
    if (m_lines.size() >= m_capacity) {
      ++m_dropped;
      return;
    }
    text.push_back('\n');
    m_lines.push_back(std::move(text));
  }
  m_wake.notify_one();
}

std::uint64_t LogQueue::dropped() const {
  std::lock_guard lock(m_mutex);
  return m_dropped;
}

// Waits for room in slices, so that stopping is noticed even while the
// reader has stalled; a line shorter than a pipe's atomic size then goes out
// without blocking. Returns false when the line was given up.
bool LogQueue::write_out(std::string_view text) {
  std::optional<Clock::time_point> give_up;
  while (!text.empty()) {
    pollfd ready{.fd = m_fd, .events = POLLOUT, .revents = 0};
    const int n = ::poll(&ready, 1, wait_slice_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) {
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        if (!give_up) give_up = Clock::now() + drain_limit;
        if (Clock::now() >= *give_up) return false;
      }
      continue;
    }
    if (ready.revents & (POLLERR | POLLNVAL)) return false;
    const auto written = ::write(m_fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // EPIPE and the like: the reader is gone
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void LogQueue::loop() {
  for (;;) {
    std::string text;
    bool reopen = false;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || m_reopen || !m_lines.empty(); });
      reopen = std::exchange(m_reopen, false);
      if (m_lines.empty() && !reopen) return;
      // When the file is to be reopened, that comes first: the lines still queued go to the new
      // one.
      if (reopen) {
        text.clear();
      } else if (m_dropped != m_dropped_reported) {
        text = "vorn-relay: " + std::to_string(m_dropped - m_dropped_reported) +
               " log lines dropped (log reader too slow)\n";
        m_dropped_reported = m_dropped;
      } else {
        text = std::move(m_lines.front());
        m_lines.pop_front();
      }
    }
    if (reopen) {
      reopen_now();
      continue;
    }
    if (!write_out(text)) {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
  }
}

}  // namespace vorn::relay_server
