/*
 * Tests Transaction with the scratch table t(x). Each of the three ways to begin rolls back at
 * scope end unless committed. Nested savepoints undo only their own writes, and an outer rollback
 * takes released inner savepoints with it. Distinct names keep an out-of-order release from
 * undoing outer work. The destructor leaves alone a transaction that is already over, and an
 * immediate transaction holds the write lock from its start. Results are read back with rows()
 * from test_database.hpp.
 */
#include "sqlite/transaction.hpp"

#include <unistd.h>

#include <filesystem>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "sqlite/test_database.hpp"

namespace vorn::sqlite {
namespace {

using testing::insert;
using testing::memory_database;
using testing::rows;

using Begin = std::expected<Transaction, std::string> (*)(Database&);

struct Behaviour {
  const char* name;
  Begin begin;
};

// The three ways to begin, so one test body checks each of them.
constexpr Behaviour behaviours[] = {
    {"deferred", &Transaction::deferred},
    {"immediate", &Transaction::immediate},
    {"savepoint", &Transaction::savepoint},
};

TEST(Transaction, RollsBackAtScopeEndUnlessCommitted) {
  for (const auto& behaviour : behaviours) {
    SCOPED_TRACE(behaviour.name);
    auto db = memory_database();
    {
      auto kept = behaviour.begin(db);
      ASSERT_TRUE(kept.has_value()) << kept.error();
      insert(db, 1);
      ASSERT_TRUE(kept->commit().has_value());
    }
    {
      auto dropped = behaviour.begin(db);
      ASSERT_TRUE(dropped.has_value());
      insert(db, 2);
      // After the move only `moved` holds the database pointer; its destructor rolls 2 back, and
      // the moved-from owner does nothing.
      auto moved = std::move(*dropped);  // the moved-from owner must not roll back twice
    }
    EXPECT_EQ(rows(db), "1");
    // A savepoint opened with no transaction outside it is rolled back to and then released, so
    // none stays open.
    EXPECT_FALSE(db.in_transaction());
  }
}

TEST(Transaction, InnerSavepointRollbackKeepsTheOuterWrites) {
  auto db = memory_database();
  {
    auto outer = Transaction::immediate(db);
    ASSERT_TRUE(outer.has_value());
    insert(db, 1);
    {
      auto middle = Transaction::savepoint(db);
      ASSERT_TRUE(middle.has_value());
      insert(db, 2);
      {
        auto inner = Transaction::savepoint(db);
        ASSERT_TRUE(inner.has_value());
        insert(db, 3);
      }  // rolled back: 3 goes, 2 stays
      EXPECT_EQ(rows(db), "1,2");
      // Releasing middle folds 2 into outer, which commits it later.
      ASSERT_TRUE(middle->commit().has_value());
    }
    {
      auto sibling = Transaction::savepoint(db);
      // sibling ends without a commit, so 4 is rolled back while outer stays open.
      insert(db, 4);
    }
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(outer->commit().has_value());
  }
  EXPECT_EQ(rows(db), "1,2");
}

TEST(Transaction, ACommittedSavepointGoesWithItsOuterRollback) {
  auto db = memory_database();
  {
    // This savepoint opens the transaction itself. At scope end inner has already committed and
    // does nothing; outer then rolls back both 1 and the released 2.
    auto outer = Transaction::savepoint(db);
    insert(db, 1);
    auto inner = Transaction::savepoint(db);
    insert(db, 2);
    ASSERT_TRUE(inner->commit().has_value());
  }
  EXPECT_EQ(rows(db), "");
  EXPECT_FALSE(db.in_transaction());
}

// A savepoint released out of order takes the later ones with it; the
// later one's own rollback then finds nothing of its own to undo and must not
// undo anything of the enclosing transaction.
TEST(Transaction, SavepointsHaveNamesOfTheirOwn) {
  auto db = memory_database();
  auto outer = Transaction::immediate(db);
  insert(db, 1);
  auto first = Transaction::savepoint(db);
  insert(db, 2);
  {
    auto second = Transaction::savepoint(db);
    insert(db, 3);
    // Releasing first also releases second, which opened after it. second's destructor then names
    // savepoint_2, which no longer exists, so its rollback fails, the error is dropped, and 3
    // stays.
    ASSERT_TRUE(first->commit().has_value());
  }
  ASSERT_TRUE(outer->commit().has_value());
  EXPECT_EQ(rows(db), "1,2,3");
}

TEST(Transaction, AfterSQLiteRolledBackByItselfScopeEndDoesNothing) {
  auto db = memory_database();
  {
    auto tx = Transaction::immediate(db);
    insert(db, 1);
    // The explicit ROLLBACK ends the transaction as SQLite would after some failures;
    // in_transaction is then false, so the destructor skips its own ROLLBACK.
    ASSERT_TRUE(db.execute("ROLLBACK").has_value());
    insert(db, 2);  // autocommit again: kept whatever the owner does
  }
  // 1 went with the rollback; 2 was written in autocommit and kept.
  EXPECT_EQ(rows(db), "2");
}

// Two connections to one file: an immediate transaction holds the write lock
// from its start, a deferred one takes nothing until it writes.
TEST(Transaction, ImmediateTakesTheWriteLockAtOnceDeferredDoesNot) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vorn-sqlite-lock-" + std::to_string(::getpid()) + ".db");
  {
    auto first = Database::open(path);
    auto second = Database::open(path);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(first->execute("CREATE TABLE t(x)").has_value());
    // A zero timeout makes a lock conflict on second fail at once instead of after the 5 s wait.
    sqlite3_busy_timeout(second->handle(), 0);

    {
      auto reading = Transaction::deferred(*first);
      ASSERT_TRUE(reading.has_value());
      auto writer = Transaction::immediate(*second);
      // reading has taken no lock yet, so second can begin a write.
      EXPECT_TRUE(writer.has_value()) << "a deferred transaction took a lock before any write";
    }
    {
      auto holding = Transaction::immediate(*first);
      ASSERT_TRUE(holding.has_value());
      auto writer = Transaction::immediate(*second);
      // first holds the write lock from BEGIN IMMEDIATE, so second's BEGIN IMMEDIATE is refused.
      ASSERT_FALSE(writer.has_value());
      EXPECT_NE(writer.error().find("locked"), std::string::npos) << writer.error();
      // The refused BEGIN leaves second with no transaction open.
      EXPECT_FALSE(second->in_transaction());
    }
  }
  // The database ran in WAL mode, so the -wal and -shm files are removed along with the main file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace vorn::sqlite
