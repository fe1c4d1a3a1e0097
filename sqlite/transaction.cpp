#include "sqlite/transaction.hpp"

namespace vorn::sqlite {

std::expected<Transaction, std::string> Transaction::begin(Database& db, std::string_view sql,
                                                           std::string savepoint) {
  if (auto r = db.execute(sql); !r) return std::unexpected(r.error());
  return Transaction(db, std::move(savepoint));
}

std::expected<Transaction, std::string> Transaction::deferred(Database& db) {
  return begin(db, "BEGIN DEFERRED", {});
}

std::expected<Transaction, std::string> Transaction::immediate(Database& db) {
  return begin(db, "BEGIN IMMEDIATE", {});
}

// Each savepoint has a name of its own, so releasing or rolling back one
// can never reach another that happens to be open on the same connection.
std::expected<Transaction, std::string> Transaction::savepoint(Database& db) {
  auto name = db.next_savepoint_name();
  return begin(db, "SAVEPOINT " + name, name);
}

std::expected<void, std::string> Transaction::commit() {
  auto r = m_db->execute(m_savepoint.empty() ? "COMMIT" : "RELEASE " + m_savepoint);
  if (r) m_db = nullptr;
  return r;
}

Transaction::~Transaction() {
  // After some failures (disk full, I/O) SQLite has already rolled the whole
  // transaction back by itself; there is nothing left to undo then.
  if (m_db == nullptr || !m_db->in_transaction()) return;
  if (m_savepoint.empty())
    (void)m_db->execute("ROLLBACK");
  else
    (void)m_db->execute("ROLLBACK TO " + m_savepoint + "; RELEASE " + m_savepoint);
}

}  // namespace vorn::sqlite
