#include "server/log_queue.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace vorn::relay_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int wait_slice_ms = 100;
constexpr auto drain_limit = std::chrono::seconds(1);

}  // namespace

LogQueue::LogQueue(int fd, std::size_t capacity)
    : m_fd(fd), m_capacity(capacity), m_thread([this] { loop(); }) {}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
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
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_lines.empty(); });
      if (m_lines.empty()) return;
      if (m_dropped != m_dropped_reported) {
        text = "vorn-relay: " + std::to_string(m_dropped - m_dropped_reported) +
               " log lines dropped (log reader too slow)\n";
        m_dropped_reported = m_dropped;
      } else {
        text = std::move(m_lines.front());
        m_lines.pop_front();
      }
    }
    if (!write_out(text)) {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
  }
}

}  // namespace vorn::relay_server
