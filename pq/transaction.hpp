#pragma once
// A transaction that rolls back at scope end unless it was committed.

#include <expected>
#include <string>
#include <utility>

#include "pq/connection.hpp"

namespace vorn::pq {

enum class Isolation { read_committed, repeatable_read, serializable };

/// All or nothing of the writes made while it is open. Rolls back at scope end unless commit()
/// succeeded.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(
      Connection& conn, Isolation isolation = Isolation::read_committed);

  /// Commits; afterwards the destructor does nothing. A failed commit has rolled back.
  std::expected<void, std::string> commit();

  Transaction(Transaction&& other) noexcept : m_conn(std::exchange(other.m_conn, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Connection& conn) : m_conn(&conn) {}
  Connection* m_conn;
};

/// Sleeps a random while that grows with `attempt`, so that two transactions that failed against
/// each other do not run again in step and fail again the same way.
void pause_before_retry(int attempt);

/// Runs `work(conn)` in a transaction, again (up to `attempts` times in all, after a short random
/// pause) when it or its commit fails for a serialization failure or a deadlock; returns the last
/// result.
template <typename Work>
auto with_retry(Connection& conn, Isolation isolation, int attempts, Work&& work)
    -> decltype(work(conn)) {
  for (int attempt = 1;; ++attempt) {
    {  // the failed transaction is rolled back before the pause, so it holds no locks through it
      auto transaction = Transaction::begin(conn, isolation);
      if (!transaction) return std::unexpected(transaction.error());
      auto outcome = work(conn);
      const bool again = attempt < attempts;
      if (outcome) {
        auto committed = transaction->commit();
        if (committed) return outcome;
        if (!again || !worth_retrying(conn.last_state())) return std::unexpected(committed.error());
      } else if (!again || !worth_retrying(conn.last_state())) {
        return outcome;
      }
    }
    pause_before_retry(attempt);
  }
}

}  // namespace vorn::pq
