#pragma once
// The one owner of a POSIX file descriptor: closed once, when its owner ends.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vorn {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  [[nodiscard]] int get() const { return m_fd; }
  [[nodiscard]] bool valid() const { return m_fd >= 0; }

  // Closes now and returns errno of a failed close, 0 otherwise: the last
  // write error of a file can surface only here.
  int close() {
    if (m_fd < 0) return 0;
    return ::close(std::exchange(m_fd, -1)) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

}  // namespace vorn
