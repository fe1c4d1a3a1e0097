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
  const std::vector<std::uint8_t> long_blob(9, 0xff);
  struct Case {
    const char* name;
    std::function<void(Statement&)> bind;
    const char* reason;
  };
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto insert = Statement::prepare(db, "INSERT INTO t VALUES(?)");
    ASSERT_TRUE(insert.has_value());
    c.bind(*insert);
    auto stepped = insert->step();
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error(), std::string("Database error: ") + c.reason);
    EXPECT_FALSE(insert->run().has_value()) << "run() must refuse as well";
    // A reset clears the failure; good binds then run.
    insert->reset();
    ASSERT_TRUE(insert->bind(1, 5).run().has_value());
  }
  EXPECT_EQ(rows(db), "5,5,5,5,5");
}

TEST(Statement, RunRepeatsWithNewBindsAndEmptyBlobsStayBlobs) {
  auto db = memory_database();
  auto insert = Statement::prepare(db, "INSERT INTO t VALUES(?)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind(1, std::span<const std::uint8_t>()).run().has_value());
  ASSERT_TRUE(insert->bind(1, "two").run().has_value());
  auto read = Statement::prepare(db, "SELECT x, typeof(x) FROM t ORDER BY rowid");
  ASSERT_TRUE(read->step().value());
  EXPECT_FALSE(read->column_null(0));
  EXPECT_EQ(read->column_text(1), "blob");
  EXPECT_TRUE(read->column_blob(0).empty());
  ASSERT_TRUE(read->step().value());
  EXPECT_EQ(read->column_text(0), "two");
  EXPECT_EQ(read->column_view(0), "two");
  EXPECT_FALSE(read->step().value());
}

TEST(Statement, PrepareRefusesBadAndEmptyText) {
  auto db = memory_database();
  for (std::string_view sql : {"SELEC 1", "", "  -- nothing\n"}) {
    SCOPED_TRACE(sql);
    auto statement = Statement::prepare(db, sql);
    ASSERT_FALSE(statement.has_value());
    EXPECT_TRUE(statement.error().starts_with("Database error: ")) << statement.error();
  }
}

}  // namespace
}  // namespace vorn::sqlite
