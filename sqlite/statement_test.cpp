/*
 * Tests Statement on the scratch table t(x). The cases cover the refused-bind rule, rebinding
 * between runs, a Rows loop that ends at a failed step, the changed-row counts that run() returns,
 * and prepare refusing text that holds no statement. Each case table runs in a loop under
 * SCOPED_TRACE, so a failing case names itself.
 */
#include "sqlite/statement.hpp"

#include <sqlite3.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/test_database.hpp"

namespace vorn::sqlite {
namespace {

using testing::memory_database;
using testing::rows;

TEST(Statement, FailedBindsAreReportedAndNothingRuns) {
  auto db = memory_database();
  // Texts and blobs longer than this are refused at bind time.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 8);
  // Nine bytes is one more than the length limit of 8 set above.
  const std::vector<std::uint8_t> long_blob(9, 0xff);
  struct Case {
    const char* name;
    std::function<void(Statement&)> bind;
    const char* reason;
  };
  // Parameters count from 1, so index 0 is out of range like index 2. In the "index zero" and
  // "first failure kept" cases, a later good or bad bind must not replace the first error.
  const Case cases[] = {
      {"index past the last parameter", [](Statement& s) { s.bind(1, 1).bind(2, 2); },
       "cannot bind parameter 2: column index out of range"},
      {"index zero", [](Statement& s) { s.bind(0, "x").bind(1, 1); },
       "cannot bind parameter 0: column index out of range"},
      {"text too long", [](Statement& s) { s.bind(1, std::string_view("123456789")); },
       "cannot bind parameter 1: string or blob too big"},
      {"blob too long", [&](Statement& s) { s.bind(1, long_blob); },
       "cannot bind parameter 1: string or blob too big"},
      {"first failure kept", [&](Statement& s) { s.bind(3, 1).bind(1, long_blob).bind(1, 7); },
       "cannot bind parameter 3: column index out of range"},
  };
  // Each case prepares its own statement, so one case's kept failure cannot carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto insert = Statement::prepare(db, "INSERT INTO t VALUES(?)");
    ASSERT_TRUE(insert.has_value());
    c.bind(*insert);
    auto stepped = insert->step();
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error(), std::string("Database error: ") + c.reason);
    // step does not clear the kept failure, so run() must still refuse without executing.
    EXPECT_FALSE(insert->run().has_value()) << "run() must refuse as well";
    // A reset clears the failure; good binds then run.
    insert->reset();
    // Every case ends with one good insert of 5, so five cases give "5,5,5,5,5", which also shows
    // that no refused statement wrote a row.
    ASSERT_TRUE(insert->bind(1, 5).run().has_value());
  }
  EXPECT_EQ(rows(db), "5,5,5,5,5");
}

TEST(Statement, RunRepeatsWithNewBindsAndEmptyBlobsStayBlobs) {
  auto db = memory_database();
  auto insert = Statement::prepare(db, "INSERT INTO t VALUES(?)");
  ASSERT_TRUE(insert.has_value());
  // Both inserts reuse one statement, because run() resets it after each; binding parameter 1
  // again replaces the empty blob with the text "two".
  ASSERT_TRUE(insert->bind(1, std::span<const std::uint8_t>()).run().has_value());
  ASSERT_TRUE(insert->bind(1, "two").run().has_value());
  auto read = Statement::prepare(db, "SELECT x, typeof(x) FROM t ORDER BY rowid");
  ASSERT_TRUE(read->step().value());
  EXPECT_FALSE(read->column_null(0));
  // typeof reports "blob", so the empty span was bound as a blob and not as NULL.
  EXPECT_EQ(read->column_text(1), "blob");
  EXPECT_TRUE(read->column_blob(0).empty());
  ASSERT_TRUE(read->step().value());
  EXPECT_EQ(read->column_text(0), "two");
  EXPECT_EQ(read->column_view(0), "two");
  EXPECT_FALSE(read->step().value());
}

TEST(Statement, RowsGoThroughEachRowAndEndAtTheFirstFailure) {
  // abs() of the smallest integer overflows: the step that reaches that row fails.
  constexpr std::string_view read_all = "SELECT x FROM t ORDER BY rowid";
  constexpr std::string_view fails_at_3 =
      "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM t ORDER BY rowid";
  struct Case {
    const char* name;
    std::vector<std::int64_t> table;
    std::string_view sql;
    bool bad_bind;
    const char* seen;  // each row's value, then "!" for a failure
  };
  // In "failure mid-way", rows 1 and 2 come out, the step that reaches x = 3 fails, and 4 is never
  // read. read_all has no parameter, so "failed bind" gets one error and no rows.
  const Case cases[] = {
      {"empty result", {}, read_all, false, ""},
      {"several rows", {1, 2, 3, 4}, read_all, false, "1 2 3 4 "},
      {"failure mid-way", {1, 2, 3, 4}, fails_at_3, false, "1 2 !"},
      {"failed bind", {1, 2}, read_all, true, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = memory_database();
    for (auto x : c.table) testing::insert(db, x);
    auto read = Statement::prepare(db, c.sql);
    ASSERT_TRUE(read.has_value()) << read.error();
    if (c.bad_bind) read->bind(1, 1);
    std::string seen;
    std::string error;
    for (auto row : read->rows()) {
      if (!row) {
        seen += "!";
        error = row.error();
        continue;  // the failure must end the rows by itself
      }
      seen += row->column_text(0) + " ";
    }
    EXPECT_EQ(seen, c.seen);
    // error stays empty when the loop met no failure.
    EXPECT_TRUE(error.empty() || error.starts_with("Database error: ")) << error;
  }
}

TEST(Statement, RunTellsHowManyRowsItChanged) {
  auto db = memory_database();
  // The unique index makes the later ON CONFLICT DO NOTHING insert of 1 change nothing.
  db.execute("CREATE UNIQUE INDEX t_x ON t(x)").value();
  struct Case {
    const char* sql;
    std::int64_t changed;
  };
  // Traced: the table holds 1,2,3,4; x > 2 updates 3 and 4 (count 2) to 13 and 14; x > 100 matches
  // none; DELETE then removes all 4.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", 1},
      {"INSERT INTO t VALUES (2), (3), (4)", 3},
      {"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", 0},
      {"UPDATE t SET x = x + 10 WHERE x > 2", 2},
      {"UPDATE t SET x = 0 WHERE x > 100", 0},
      // Neither a read nor a change of layout repeats the last statement's count.
      {"SELECT x FROM t", 0},
      {"CREATE TABLE u(y)", 0},
      {"DELETE FROM t", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto statement = Statement::prepare(db, c.sql);
    ASSERT_TRUE(statement.has_value()) << statement.error();
    auto changed = statement->run();
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(*changed, c.changed);
  }
}

TEST(Statement, PrepareRefusesBadAndEmptyText) {
  auto db = memory_database();
  // A misspelt keyword fails in SQLite itself. The empty text and the comment-only text prepare to
  // a null statement and are refused by prepare's null check.
  for (std::string_view sql : {"SELEC 1", "", "  -- nothing\n"}) {
    SCOPED_TRACE(sql);
    auto statement = Statement::prepare(db, sql);
    ASSERT_FALSE(statement.has_value());
    EXPECT_TRUE(statement.error().starts_with("Database error: ")) << statement.error();
  }
}

}  // namespace
}  // namespace vorn::sqlite
