/*
 * Wraps the SQLite C API in move-only owners: a Connection closes its handle, a Statement
 * finalizes its own, and a Transaction rolls back at scope end unless commit succeeded. Failures
 * come back as std::expected error texts, not exceptions. A Statement uses its Connection's handle
 * and must not outlive it.
 */
#include "host/history/sqlite.hpp"

#include <sqlite3.h>

namespace vorn::host::history::sql {

void Connection::Closer::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before rc is checked, so a handle that comes back with a failure is still
  // closed when db leaves scope. With no handle at all, sqlite3_errstr turns the code itself into
  // text.
  Connection db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected("Cannot open history database " + path.string() + ": " +
                           (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // Calls on a locked database wait up to 5000 ms before reporting busy.
  sqlite3_busy_timeout(raw, 5000);
  // Deleted texts are overwritten, not left in free pages.
  if (auto ok =
          db.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     " PRAGMA secure_delete=ON; PRAGMA foreign_keys=ON; PRAGMA cache_size=-8192;");
      !ok) {
    return std::unexpected(ok.error());
  }
  return db;
}

std::expected<void, std::string> Connection::execute(std::string_view sql) {
  char* message = nullptr;
  const std::string text(sql);
  // sqlite3_exec needs a terminated string, hence the copy in text. Its message belongs to SQLite
  // and goes back through sqlite3_free; when none is given, the connection's last error is used.
  if (sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : last_error();
    sqlite3_free(message);
    return std::unexpected("History database error: " + error);
  }
  return {};
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(m_db.get());
}

std::string Connection::last_error() const {
  return sqlite3_errmsg(m_db.get());
}

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

std::expected<Statement, std::string> Statement::prepare(Connection& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return std::unexpected("History database error: " + db.last_error());
  }
  return Statement(raw);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(m_stmt.get(), index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view may end right after the
  // call; the same holds for bind_blob.
  sqlite3_bind_text64(m_stmt.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const unsigned char> value) {
  sqlite3_bind_blob64(m_stmt.get(), index, value.data(), value.size(), SQLITE_TRANSIENT);
  return *this;
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected("History database error: " +
                         std::string(sqlite3_errmsg(sqlite3_db_handle(m_stmt.get()))));
}

// Any rows are stepped past unread. The reset on both done and error keeps the bindings in place
// for the next run.
std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row || !*row) {
      // Ready to be bound and run again.
      sqlite3_reset(m_stmt.get());
      if (!row) return std::unexpected(row.error());
      return {};
    }
  }
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(m_stmt.get(), index);
}

std::string Statement::column_text(int index) const {
  // The text pointer holds only until the next step or reset, so it is copied out; a NULL column
  // gives an empty string.
  const auto* text = sqlite3_column_text(m_stmt.get(), index);
  const int size = sqlite3_column_bytes(m_stmt.get(), index);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

std::span<const unsigned char> Statement::column_blob(int index) const {
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt.get(), index));
  const int size = sqlite3_column_bytes(m_stmt.get(), index);
  return data != nullptr ? std::span(data, static_cast<std::size_t>(size))
                         : std::span<const unsigned char>();
}

std::expected<Transaction, std::string> Transaction::begin(Connection& db) {
  if (auto ok = db.execute("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  return Transaction(db);
}

std::expected<void, std::string> Transaction::commit() {
  auto ok = m_db->execute("COMMIT");
  // Only a successful commit clears m_db; after a failed one, the destructor still issues
  // ROLLBACK.
  if (ok) m_db = nullptr;
  return ok;
}

Transaction::~Transaction() {
  if (m_db != nullptr) (void)m_db->execute("ROLLBACK");
}

}  // namespace vorn::host::history::sql
