#pragma once
// RAII owners for the history's SQLite connection, statements and transactions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::host::history::sql {

class Connection {
 public:
  /// Opens (creating when missing) the database file, in WAL mode with full sync.
  static std::expected<Connection, std::string> open(const std::filesystem::path& path);

  /// Runs SQL that returns no rows (several statements allowed).
  std::expected<void, std::string> execute(std::string_view sql);
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] std::string last_error() const;
  [[nodiscard]] sqlite3* handle() const { return m_db.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db) : m_db(db) {}
  std::unique_ptr<sqlite3, Closer> m_db;
};

/// A prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  static std::expected<Statement, std::string> prepare(Connection& db, std::string_view sql);

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind_blob(int index, std::span<const unsigned char> value);
  /// True when a row is ready, false when done.
  std::expected<bool, std::string> step();
  /// Steps through to the end.
  std::expected<void, std::string> run();

  [[nodiscard]] std::int64_t column_int(int index) const;
  [[nodiscard]] std::string column_text(int index) const;
  [[nodiscard]] std::span<const unsigned char> column_blob(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  explicit Statement(sqlite3_stmt* stmt) : m_stmt(stmt) {}
  std::unique_ptr<sqlite3_stmt, Finalizer> m_stmt;
};

/// An immediate transaction; rolls back at scope end unless committed.
class Transaction {
 public:
  static std::expected<Transaction, std::string> begin(Connection& db);
  std::expected<void, std::string> commit();

  Transaction(Transaction&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

 private:
  explicit Transaction(Connection& db) : m_db(&db) {}
  Connection* m_db;
};

}  // namespace vorn::host::history::sql
