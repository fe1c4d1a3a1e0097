#include "database.hpp"

#include <sqlite3.h>

namespace vorn::relay_server {

void Database::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

std::expected<Database, std::string> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is wrapped before rc is checked, so it is closed on failure too; SQLite can return
  // a handle even when opening fails.
  Database db(raw);
  if (rc != SQLITE_OK)
    return std::unexpected("Cannot open database: " +
                           std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  // With extended result codes on, rc values carry extra bits; this is why the disk-full checks
  // mask with 0xff to get the primary code.
  sqlite3_extended_result_codes(raw, 1);
  // FULL makes every commit reach the disk before the relay confirms it;
  // WAL keeps readers and the single writer from blocking each other.
  // Freed pages are not zero-filled (some builds do it by default): removing
  // delivered envelopes must not need more disk than it gives back, or a
  // full disk would hand the same envelopes out forever.
  if (auto r =
          db.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000; "
                     "PRAGMA secure_delete=OFF;");
      !r)
    return std::unexpected(r.error());
  return db;
}

std::expected<void, std::string> Database::execute(std::string_view sql) {
  char* message = nullptr;
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise.
  const std::string text(sql);
  if (const int rc = sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, &message);
      rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_FULL) m_disk_full = true;
    // sqlite3_exec's own message is preferred; it belongs to SQLite and is released with
    // sqlite3_free.
    std::string error = message ? message : last_error();
    sqlite3_free(message);
    return std::unexpected("Database error: " + error);
  }
  return {};
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(m_db.get());
}

bool Database::in_transaction() const {
  // Autocommit mode is off exactly while a transaction is open.
  return sqlite3_get_autocommit(m_db.get()) == 0;
}

std::string Database::last_error() const {
  return sqlite3_errmsg(m_db.get());
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

std::expected<Statement, std::string> Statement::prepare(Database& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so no terminator is needed. Only the first statement in sql is compiled,
  // because the tail pointer is not asked for.
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK)
    return std::unexpected("Database error: " + db.last_error());
  return Statement(raw, db);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(m_stmt.get(), index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after bind.
  sqlite3_bind_text64(m_stmt.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t k_empty = 0;
  sqlite3_bind_blob64(m_stmt.get(), index, value.empty() ? &k_empty : value.data(), value.size(),
                      SQLITE_TRANSIENT);
  return *this;
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Errors other than ROW and DONE flag a full disk on the owning Database, where take_disk_full
  // later finds it.
  if ((rc & 0xff) == SQLITE_FULL) m_db->note_disk_full();
  return std::unexpected(error());
}

std::string Statement::error() const {
  return "Database error: " + std::string(sqlite3_errmsg(sqlite3_db_handle(m_stmt.get())));
}

void Statement::reset() {
  sqlite3_reset(m_stmt.get());
  // Clearing the bindings makes any parameter that is not bound again NULL, not the previous run's
  // value.
  sqlite3_clear_bindings(m_stmt.get());
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(m_stmt.get(), index);
}

std::string Statement::column_text(int index) const {
  // Text is fetched before the byte count, the order SQLite documents for getting the right
  // length.
  const auto* text = sqlite3_column_text(m_stmt.get(), index);
  const auto size = sqlite3_column_bytes(m_stmt.get(), index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt.get(), index));
  const auto size = sqlite3_column_bytes(m_stmt.get(), index);
  // The span points into SQLite's memory and is only valid until the next step, reset or finalize.
  return blob ? std::span(blob, static_cast<std::size_t>(size)) : std::span<const std::uint8_t>();
}

bool Statement::column_null(int index) const {
  return sqlite3_column_type(m_stmt.get(), index) == SQLITE_NULL;
}

// Savepoints nest, so an operation that needs all-or-nothing can run alone
// or inside the store thread's group commit alike.
std::expected<Transaction, std::string> Transaction::begin(Database& db) {
  // Every level uses the same name. RELEASE and ROLLBACK TO act on the most recent savepoint with
  // that name, so they act on this one.
  if (auto r = db.execute("SAVEPOINT step"); !r) return std::unexpected(r.error());
  return Transaction(db);
}

std::expected<void, std::string> Transaction::commit() {
  auto r = m_db->execute("RELEASE step");
  // Only a successful release disarms the destructor. After a failed one, the savepoint still
  // rolls back.
  if (r) m_db = nullptr;
  return r;
}

Transaction::~Transaction() {
  // The check skips the rollback when SQLite has already ended the whole transaction. ROLLBACK TO
  // keeps the savepoint open, so RELEASE must follow it.
  if (m_db && m_db->in_transaction()) (void)m_db->execute("ROLLBACK TO step; RELEASE step");
}

}  // namespace vorn::relay_server
