#pragma once
// A prepared statement whose binds are checked.

#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sqlite/database.hpp"

struct sqlite3_stmt;

namespace vorn::sqlite {

class Statement;

/// The row a statement stands on; valid until its next step or reset.
class Row {
 public:
  explicit Row(const Statement& statement) : m_statement(&statement) {}
  [[nodiscard]] std::int64_t column_int(int index) const;
  [[nodiscard]] std::string column_text(int index) const;
  [[nodiscard]] std::string_view column_view(int index) const;
  [[nodiscard]] std::span<const std::uint8_t> column_blob(int index) const;
  [[nodiscard]] bool column_null(int index) const;

 private:
  const Statement* m_statement;
};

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
  /// Steps through to the end, then resets for another run (bindings stay); tells how many rows
  /// the statement inserted, updated or deleted (0 for one that changes nothing).
  std::expected<std::int64_t, std::string> run();

  /// Steps for a range-for: each row, or one failure (a bind's or a step's) that ends it.
  class Rows;
  [[nodiscard]] Rows rows();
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

/// `for (auto row : stmt.rows()) { if (!row) return ...; use(row->column_int(0)); }`
class Statement::Rows {
 public:
  class iterator {
   public:
    using value_type = std::expected<Row, std::string>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Statement& statement) : m_statement(&statement) { advance(); }
    value_type operator*() const;
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return m_at_end; }

   private:
    void advance();
    Statement* m_statement = nullptr;
    std::optional<std::string> m_error;
    bool m_at_end = true;
  };
  explicit Rows(Statement& statement) : m_statement(&statement) {}
  iterator begin() { return iterator(*m_statement); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Statement* m_statement;
};

inline Statement::Rows Statement::rows() {
  return Rows(*this);
}

}  // namespace vorn::sqlite
