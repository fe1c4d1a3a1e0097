#include "pq/transaction.hpp"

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

}  // namespace vorn::pq
