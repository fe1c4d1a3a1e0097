#pragma once
// Idle clients that each keep a version-2 poll waiting at the relay, as the
// messenger's host does: one identity and device each, a poll that may wait
// 25 s, and a new one at once when its wait ends. They run as coroutines on a
// thread of their own, so a thousand of them cost the benchmark one thread.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vorn::bench {

struct HeldCounts {
  std::uint64_t sent = 0;             // polls written to the relay
  std::uint64_t answered_at_end = 0;  // answered (empty) when their wait ended
  std::uint64_t answered_early = 0;   // answered before: to make way, or by a push
  std::uint64_t failed = 0;           // no connection, an error answer, or no answer in time
};

class HeldPolls {
 public:
  /// Starts `clients` clients polling the relay at 127.0.0.1:`port`. Their first waits are spread
  /// over 5 to 25 s, so that they renew their polls spread out, as a population of hosts that
  /// did not all start at once would.
  HeldPolls(std::uint16_t port, std::size_t clients);
  /// Closes every connection (the relay then ends those waits) and stops the clients.
  ~HeldPolls();
  HeldPolls(const HeldPolls&) = delete;
  HeldPolls& operator=(const HeldPolls&) = delete;

  /// Waits, at most `limit`, until every client's poll is out and unanswered, and stays so for
  /// a second (a relay that answers nothing for a second holds the poll). False if that never
  /// came.
  bool wait_all_held(std::chrono::seconds limit) const;
  /// Polls written and not yet answered, now.
  std::size_t holding() const { return m_holding; }
  HeldCounts counts() const;

 private:
  asio::awaitable<void> client(std::chrono::milliseconds first_wait);

  std::uint16_t m_port;
  std::size_t m_clients;
  std::string m_origin;
  std::atomic<std::size_t> m_holding = 0;
  std::atomic<std::uint64_t> m_sent = 0;
  std::atomic<std::uint64_t> m_answered_at_end = 0;
  std::atomic<std::uint64_t> m_answered_early = 0;
  std::atomic<std::uint64_t> m_failed = 0;
  asio::io_context m_io{1};
  std::thread m_thread;
};

}  // namespace vorn::bench
