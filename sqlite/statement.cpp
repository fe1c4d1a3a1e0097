/*
 * Wraps one prepared SQLite statement. prepare compiles a statement against a Database. The bind
 * calls keep only their first failure, in m_bind_error. step, run and the Rows iterator all go
 * through step, so a kept failure is returned before anything executes. Failed prepares and steps
 * pass their result code to Database::note_failure, which keeps the connection's disk-full flag
 * current. The column readers, and Row which forwards to them, read the row the statement stands
 * on; their views and spans last until the next step or reset.
 */
#include "sqlite/statement.hpp"

#include <sqlite3.h>

namespace vorn::sqlite {

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

std::expected<Statement, std::string> Statement::prepare(Database& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so sql need not end in a NUL; with a null tail pointer, any text after
  // the first statement is ignored.
  if (const int rc =
          sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
      rc != SQLITE_OK) {
    db.note_failure(rc);
    return std::unexpected(db.error_text(db.last_error()));
  }
  // SQLite prepares nothing, and reports no error, for text that holds only blanks or comments.
  if (raw == nullptr) return std::unexpected(db.error_text("no statement to prepare"));
  return Statement(raw, db);
}

// Later failing binds still reach SQLite but never replace the kept text. For example, bind(3,
// 1).bind(1, long_blob) reports parameter 3.
Statement& Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK && !m_bind_error)
    m_bind_error = m_db->error_text("cannot bind parameter " + std::to_string(index) + ": " +
                                    sqlite3_errstr(rc));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt.get(), index, value), index);
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so the caller's view may end before the statement
  // runs.
  return check_bind(sqlite3_bind_text64(m_stmt.get(), index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8),
                    index);
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> value) {
  // SQLite binds NULL for a null pointer, whatever the length.
  static const std::uint8_t empty = 0;
  return check_bind(sqlite3_bind_blob64(m_stmt.get(), index, value.empty() ? &empty : value.data(),
                                        value.size(), SQLITE_TRANSIENT),
                    index);
}

std::expected<bool, std::string> Statement::step() {
  // Returning before sqlite3_step means a statement with a refused bind never executes.
  if (m_bind_error) return std::unexpected(*m_bind_error);
  const int rc = sqlite3_step(m_stmt.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // With extended codes on, rc may carry extra bits; note_failure masks them off to its low byte.
  m_db->note_failure(rc);
  return std::unexpected(m_db->error_text(sqlite3_errmsg(sqlite3_db_handle(m_stmt.get()))));
}

std::expected<std::int64_t, std::string> Statement::run() {
  // sqlite3_changes() keeps the count of the last statement that changed rows, which is stale
  // after one that changed none; the connection's running total tells which case this is.
  sqlite3* const db = sqlite3_db_handle(m_stmt.get());
  const auto total_before = sqlite3_total_changes64(db);
  for (;;) {
    auto row = step();
    // Rows that a SELECT yields are stepped past and discarded; the loop ends only at SQLITE_DONE
    // or a failure.
    if (!row || !*row) {
      // The reset is done on both outcomes so the statement can run again. Bindings stay, so a
      // second run reuses them unless they are rebound. The kept bind error is cleared here as
      // well.
      sqlite3_reset(m_stmt.get());
      m_bind_error.reset();
      if (!row) return std::unexpected(row.error());
      // Example: after an INSERT of three rows, a SELECT leaves the total unchanged, so run
      // returns 0 rather than the stale 3.
      return sqlite3_total_changes64(db) == total_before ? 0 : sqlite3_changes64(db);
    }
  }
}

void Statement::Rows::iterator::advance() {
  // A failure is handed out once, as a row of its own, and ends the rows.
  if (m_error || !m_statement) {
    m_at_end = true;
    return;
  }
  auto stepped = m_statement->step();
  if (!stepped) {
    m_error = std::move(stepped.error());
    // m_at_end stays false so the loop visits once more and operator* yields the error; the
    // advance after that sees m_error and ends.
    m_at_end = false;
    return;
  }
  m_at_end = !*stepped;
}

Statement::Rows::iterator::value_type Statement::Rows::iterator::operator*() const {
  if (m_error) return std::unexpected(*m_error);
  // Row keeps only a pointer to the statement, so it reads whatever row the statement is on when a
  // column is asked for.
  return Row(*m_statement);
}

void Statement::reset() {
  sqlite3_reset(m_stmt.get());
  // Unlike run, reset also sets every binding back to NULL.
  sqlite3_clear_bindings(m_stmt.get());
  m_bind_error.reset();
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(m_stmt.get(), index);
}

std::string_view Statement::column_view(int index) const {
  const auto* text = sqlite3_column_text(m_stmt.get(), index);
  const auto size = sqlite3_column_bytes(m_stmt.get(), index);
  // The size is read after sqlite3_column_text, so it is the length of the text conversion. A NULL
  // column gives a null pointer and so an empty view.
  return text != nullptr
             ? std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
             : std::string_view();
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(m_stmt.get(), index);
  const auto size = sqlite3_column_bytes(m_stmt.get(), index);
  return text != nullptr
             ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
             : std::string();
}

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt.get(), index));
  const auto size = sqlite3_column_bytes(m_stmt.get(), index);
  // SQLite gives a null pointer for a NULL column and for a zero-length blob; both come back as an
  // empty span, and column_null tells them apart.
  return blob != nullptr ? std::span(blob, static_cast<std::size_t>(size))
                         : std::span<const std::uint8_t>();
}

bool Statement::column_null(int index) const {
  // Only the stored type counts, so an empty text or blob is not NULL.
  return sqlite3_column_type(m_stmt.get(), index) == SQLITE_NULL;
}

std::int64_t Row::column_int(int index) const {
  return m_statement->column_int(index);
}

std::string Row::column_text(int index) const {
  return m_statement->column_text(index);
}

std::string_view Row::column_view(int index) const {
  return m_statement->column_view(index);
}

std::span<const std::uint8_t> Row::column_blob(int index) const {
  return m_statement->column_blob(index);
}

bool Row::column_null(int index) const {
  return m_statement->column_null(index);
}

}  // namespace vorn::sqlite
