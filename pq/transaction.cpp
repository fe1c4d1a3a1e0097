#include "pq/transaction.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace vorn::pq {

std::expected<Transaction, std::string> Transaction::begin(Connection& conn, Isolation isolation) {
  const char* sql = "BEGIN";
  if (isolation == Isolation::repeatable_read) sql = "BEGIN ISOLATION LEVEL REPEATABLE READ";
  if (isolation == Isolation::serializable) sql = "BEGIN ISOLATION LEVEL SERIALIZABLE";
  if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

std::expected<void, std::string> Transaction::commit() {
  auto r = m_conn->execute("COMMIT");
  // COMMIT of a transaction that failed midway answers ROLLBACK without an error.
  if (r && r->status_text() == "ROLLBACK")
    r = std::unexpected(m_conn->error_text("transaction rolled back"));
  m_conn = nullptr;
  if (!r) return std::unexpected(r.error());
  return {};
}

Transaction::~Transaction() {
  if (m_conn == nullptr || !m_conn->alive() || !m_conn->in_transaction()) return;
  (void)m_conn->execute("ROLLBACK");
}

void pause_before_retry(int attempt) {
  // Up to 4 ms after the first failure, doubling to 64 ms: a retry that found the other party
  // still running should not find it again, and five attempts still end within a tenth of a second.
  const int ceiling_us = 4000 << std::clamp(attempt - 1, 0, 4);
  std::uniform_int_distribution<int> pick(ceiling_us / 4, ceiling_us);
  std::random_device seed;
  std::this_thread::sleep_for(std::chrono::microseconds(pick(seed)));
}

}  // namespace vorn::pq
