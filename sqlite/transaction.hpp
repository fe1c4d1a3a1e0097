#pragma once
// A transaction that rolls back at scope end unless it was committed.

#include <expected>
#include <string>
#include <utility>

#include "sqlite/database.hpp"

namespace vorn::sqlite {

/// All or nothing of the writes made while it is open. Rolls back at scope end unless commit()
/// succeeded, and also when commit() failed.
class Transaction {
 public:
  /// Takes no lock until the first read or write: for reads that want one consistent view.
  static std::expected<Transaction, std::string> deferred(Database& db);
  /// Takes the write lock at once, so a busy database is met here (after the busy wait) and not
  /// halfway through the writes.
  static std::expected<Transaction, std::string> immediate(Database& db);
  /// Nests in the transaction that is open, or opens a deferred one when none is: a unit of work
  /// that must be all or nothing whether it runs alone or inside a larger transaction. Rolling
  /// it back undoes its own writes only.
  static std::expected<Transaction, std::string> savepoint(Database& db);

  /// Commits (or, for a savepoint, folds its writes into the enclosing transaction); afterwards
  /// the destructor does nothing.
  std::expected<void, std::string> commit();

  Transaction(Transaction&& other) noexcept
      : m_db(std::exchange(other.m_db, nullptr)), m_savepoint(std::move(other.m_savepoint)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

 private:
  static std::expected<Transaction, std::string> begin(Database& db, std::string_view sql,
                                                       std::string savepoint);
  Transaction(Database& db, std::string savepoint) : m_db(&db), m_savepoint(std::move(savepoint)) {}
  Database* m_db;
  /// Empty for a whole transaction.
  std::string m_savepoint;
};

}  // namespace vorn::sqlite
