#include "server/sqlite_store.hpp"

#include "sqlite/transaction.hpp"

namespace vorn::relay_server {
namespace {

class SqliteGroup final : public StoreGroup {
 public:
  SqliteGroup(sqlite::Database& db, sqlite::Transaction transaction, bool flush)
      : m_db(&db), m_transaction(std::move(transaction)), m_flush(flush) {}
  ~SqliteGroup() override {
    m_transaction.reset();  // a group that did not commit rolls back here
    if (!m_flush) (void)m_db->execute("PRAGMA synchronous=FULL");
  }
  SqliteGroup(const SqliteGroup&) = delete;
  SqliteGroup& operator=(const SqliteGroup&) = delete;

  // Some failures (disk full, I/O) make SQLite roll back the whole transaction by itself.
  [[nodiscard]] bool intact() const override { return m_db->in_transaction(); }
  [[nodiscard]] std::string broken_reason() const override {
    return m_db->error_text("transaction rolled back (" + m_db->last_error() + ")");
  }
  std::expected<void, std::string> commit() override { return m_transaction->commit(); }

 private:
  sqlite::Database* m_db;
  std::optional<sqlite::Transaction> m_transaction;
  bool m_flush;
};

}  // namespace

std::expected<std::unique_ptr<StoreGroup>, std::string> SqliteGroups::begin_group(bool flush) {
  if (!flush) (void)m_db->execute("PRAGMA synchronous=NORMAL");
  auto transaction = sqlite::Transaction::immediate(*m_db);
  if (!transaction) {
    if (!flush) (void)m_db->execute("PRAGMA synchronous=FULL");
    return std::unexpected(transaction.error());
  }
  return std::make_unique<SqliteGroup>(*m_db, std::move(*transaction), flush);
}

std::expected<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(
    const std::string& path) {
  // Freed pages are not zero-filled: removing delivered envelopes must not
  // need more disk than it gives back, or a full disk would hand the same
  // envelopes out forever.
  auto db = sqlite::Database::open(path, {.secure_delete = false});
  if (!db) return std::unexpected(db.error());
  auto store = std::make_unique<SqliteStore>(std::move(*db), path);
  if (auto r = store->m_mailbox.create_schema(); !r) return std::unexpected(r.error());
  if (auto r = store->m_ledger.create_schema(); !r) return std::unexpected(r.error());
  return store;
}

SqliteStore::SqliteStore(sqlite::Database db, std::string path)
    : m_db(std::move(db)),
      m_path(path == ":memory:" ? std::string() : std::move(path)),
      m_groups(m_db),
      m_mailbox(m_db),
      m_ledger(m_db) {}

}  // namespace vorn::relay_server
