/*
 * Checks Result's accessors on real rows: the row count and command tag of a DELETE, booleans,
 * bytea decoding and the strict integer parse.
 */
#include "pq/result.hpp"

#include <gtest/gtest.h>

#include "pq/test_server.hpp"

namespace vorn::pq {
namespace {

using Results = testing::ServerTest;

TEST_F(Results, ReadColumnsAndCounts) {
  ASSERT_TRUE(conn->execute("CREATE TABLE t(n int); INSERT INTO t SELECT generate_series(1, 5)")
                  .has_value());
  // The table holds 1 to 5; `n > 2` removes 3, 4 and 5, so three rows are affected.
  auto removed = conn->query("DELETE FROM t WHERE n > $1", {2});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->affected(), 3);
  EXPECT_EQ(removed->status_text(), "DELETE 3");

  auto read = conn->execute("SELECT n, n = 2, '\\x00ff'::bytea, ' 7' FROM t ORDER BY n");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->rows(), 2);
  EXPECT_EQ(read->columns(), 4);
  EXPECT_FALSE(read->boolean(0, 1));
  EXPECT_TRUE(read->boolean(1, 1));
  EXPECT_EQ(read->bytes(0, 2), (std::vector<std::uint8_t>{0, 0xff}));
  // The fourth column is the text " 7", whose leading space makes integer() refuse it.
  EXPECT_EQ(read->integer(0, 3), std::nullopt) << "only the whole text is a number";
}

}  // namespace
}  // namespace vorn::pq
