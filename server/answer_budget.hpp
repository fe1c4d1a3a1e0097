#pragma once
// Memory for poll answers, shared by every answer in flight: taken on the
// database thread before an answer is built, given back on the I/O thread
// once it is written.

#include <atomic>
#include <cstddef>

namespace vorn::relay_server {

/// A byte budget that several threads take from and give back to.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) : m_limit(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  /// Takes `bytes` when they fit within the limit; false (and nothing taken) when not.
  bool take(std::size_t bytes) {
    auto used = m_used.load(std::memory_order_relaxed);
    do {
      if (bytes > m_limit || used > m_limit - bytes) return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  /// Gives back bytes taken earlier.
  void give_back(std::size_t bytes) { m_used.fetch_sub(bytes, std::memory_order_relaxed); }
  /// Bytes taken now.
  std::size_t in_use() const { return m_used.load(std::memory_order_relaxed); }

 private:
  std::size_t m_limit;
  std::atomic<std::size_t> m_used = 0;
};

}  // namespace vorn::relay_server
