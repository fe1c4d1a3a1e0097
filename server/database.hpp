#pragma once
// RAII owners for an SQLite connection, its statements and its transactions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::relay_server {

/// One open SQLite connection in WAL mode with full synchronisation.
class Database {
 public:
  /// Opens (creating when missing) the database at `path`; ":memory:" works for tests.
  static std::expected<Database, std::string> open(const std::string& path);

  /// Runs SQL text that returns no rows (several statements allowed).
  std::expected<void, std::string> execute(std::string_view sql);
  /// Rows changed by the last statement.
  std::int64_t changes() const;
  /// True while a transaction is open (SQLite may end one by itself after some errors).
  bool in_transaction() const;
  /// The connection's last error text.
  std::string last_error() const;
  /// The raw handle, for the statements.
  sqlite3* handle() const { return m_db.get(); }
  /// True when some write failed for want of disk space since the last call; clears it.
  bool take_disk_full() { return std::exchange(m_disk_full, false); }
  /// Notes a failure for want of disk space (statements call it).
  void note_disk_full() { m_disk_full = true; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : m_db(db) {}
  std::unique_ptr<sqlite3, Closer> m_db;
  bool m_disk_full = false;
};

/// A prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  /// Prepares `sql` on `db`.
  static std::expected<Statement, std::string> prepare(Database& db, std::string_view sql);

  /// Binds an integer.
  Statement& bind(int index, std::int64_t value);
  /// Binds a text.
  Statement& bind(int index, std::string_view value);
  /// Binds a blob.
  Statement& bind(int index, std::span<const std::uint8_t> value);
  /// Steps once: true when a row is ready, false when done.
  std::expected<bool, std::string> step();
  /// Resets for another run with new bindings.
  void reset();

  /// Column as an integer.
  std::int64_t column_int(int index) const;
  /// Column as text.
  std::string column_text(int index) const;
  /// Column as bytes.
  std::span<const std::uint8_t> column_blob(int index) const;
  /// True when the column holds NULL.
  bool column_null(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, Database& db) : m_stmt(stmt), m_db(&db) {}
  std::string error() const;
  std::unique_ptr<sqlite3_stmt, Finalizer> m_stmt;
  Database* m_db;
};

/// A savepoint: a transaction of its own, or nested in one that is open.
/// Rolls back at scope end unless commit() ran.
class Transaction {
 public:
  /// Starts (or nests) a transaction on `db`.
  static std::expected<Transaction, std::string> begin(Database& db);
  /// Commits; afterwards the destructor does nothing.
  std::expected<void, std::string> commit();

  Transaction(Transaction&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Database& db) : m_db(&db) {}
  Database* m_db;
};

}  // namespace vorn::relay_server
