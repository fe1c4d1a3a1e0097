#pragma once
// A prepared statement whose binds are checked.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sqlite/database.hpp"

struct sqlite3_stmt;

namespace vorn::sqlite {

/// A prepared statement; parameters are numbered from 1, columns from 0.
///
/// Binds chain (`bind(1, a).bind(2, b)`), so a bind cannot return its own result. Each one is
/// checked all the same: the first that fails since the last reset is kept, and the next step()
/// or run() returns it without running anything. A statement with a missing or wrong value never
/// runs.
class Statement {
 public:
  /// Prepares the one statement in `sql` on `db`.
  static std::expected<Statement, std::string> prepare(Database& db, std::string_view sql);

  /// Binds an integer.
  Statement& bind(int index, std::int64_t value);
  /// Binds a text.
  Statement& bind(int index, std::string_view value);
  /// Binds a blob (an empty one stays a blob, not NULL).
  Statement& bind(int index, std::span<const std::uint8_t> value);

  /// Steps once: true when a row is ready, false when done; a failed bind is reported here.
  std::expected<bool, std::string> step();
  /// Steps through to the end, then resets for another run (bindings stay).
  std::expected<void, std::string> run();
  /// Resets for another run and clears the bindings and any failed bind.
  void reset();

  /// Column as an integer.
  [[nodiscard]] std::int64_t column_int(int index) const;
  /// Column as text.
  [[nodiscard]] std::string column_text(int index) const;
  /// Column as text, valid until the next step or reset.
  [[nodiscard]] std::string_view column_view(int index) const;
  /// Column as bytes, valid until the next step or reset.
  [[nodiscard]] std::span<const std::uint8_t> column_blob(int index) const;
  /// True when the column holds NULL.
  [[nodiscard]] bool column_null(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3_stmt* stmt, Database& db) : m_stmt(stmt), m_db(&db) {}
  Statement& check_bind(int rc, int index);
  std::unique_ptr<sqlite3_stmt, Finalizer> m_stmt;
  Database* m_db;
  std::optional<std::string> m_bind_error;
};

}  // namespace vorn::sqlite
