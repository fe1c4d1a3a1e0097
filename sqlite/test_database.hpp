#pragma once
// A scratch database for the wrapper's tests: in memory, with one table t(x).

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "sqlite/database.hpp"
#include "sqlite/statement.hpp"

namespace vorn::sqlite::testing {

inline Database memory_database() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE(db->execute("CREATE TABLE t(x)").has_value());
  return std::move(*db);
}

/// The values of t, in insertion order, as "1,2,3".
inline std::string rows(Database& db) {
  auto read = Statement::prepare(db, "SELECT x FROM t ORDER BY rowid");
  EXPECT_TRUE(read.has_value());
  std::string out;
  while (read->step().value_or(false)) out += (out.empty() ? "" : ",") + read->column_text(0);
  return out;
}

inline void insert(Database& db, std::int64_t x) {
  auto write = Statement::prepare(db, "INSERT INTO t VALUES(?)");
  ASSERT_TRUE(write.has_value());
  ASSERT_TRUE(write->bind(1, x).run().has_value());
}

}  // namespace vorn::sqlite::testing
