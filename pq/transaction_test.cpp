/*
 * Tests Transaction and with_retry on the test schema. A transaction dropped without commit rolls
 * back, and a commit after a failed statement reports "transaction rolled back". with_retry runs
 * again only after a serialization failure, and never past its attempt count.
 */
#include "pq/transaction.hpp"

#include <gtest/gtest.h>

#include "pq/test_server.hpp"

namespace vorn::pq {
namespace {

using Transactions = testing::ServerTest;

// Gives -1 when the query or its read fails, so a failure cannot match any expected count.
std::int64_t count(Connection& conn) {
  auto r = conn.query("SELECT count(*) FROM t");
  EXPECT_TRUE(r.has_value());
  return r ? r->integer(0, 0).value_or(-1) : -1;
}

TEST_F(Transactions, RollBackUnlessCommitted) {
  ASSERT_TRUE(conn->execute("CREATE TABLE t(n int PRIMARY KEY)").has_value());
  {
    auto t = Transaction::begin(*conn);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(conn->query("INSERT INTO t VALUES(1)").has_value());
  }
  EXPECT_EQ(count(*conn), 0);
  EXPECT_FALSE(conn->in_transaction());
  {
    auto t = Transaction::begin(*conn, Isolation::serializable);
    ASSERT_TRUE(conn->query("INSERT INTO t VALUES(1)").has_value());
    ASSERT_TRUE(t->commit().has_value());
  }
  EXPECT_EQ(count(*conn), 1);

  // A statement that failed spoils the whole transaction: its commit is refused.
  auto t = Transaction::begin(*conn);
  ASSERT_TRUE(conn->query("INSERT INTO t VALUES(2)").has_value());
  // A duplicate key (23505) spoils the transaction; COMMIT then answers ROLLBACK, which commit()
  // turns into an error.
  ASSERT_FALSE(conn->query("INSERT INTO t VALUES(1)").has_value());
  EXPECT_EQ(conn->last_state(), "23505");
  auto committed = t->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), "Database error: transaction rolled back");
  // Still 1: the insert of 2 was rolled back with the rest of the transaction.
  EXPECT_EQ(count(*conn), 1);
}

// Another process changes the row between this transaction's read and its write: the first
// attempt fails to serialise and the second sees the change.
TEST_F(Transactions, ASerializationFailureIsRetried) {
  ASSERT_TRUE(conn->execute("CREATE TABLE c(n bigint); INSERT INTO c VALUES(0)").has_value());
  auto other = open();
  int attempts = 0;
  auto done = with_retry(*conn, Isolation::serializable, 3,
                         [&](Connection& c) -> std::expected<std::int64_t, std::string> {
                           ++attempts;
                           auto n = c.query("SELECT n FROM c");
                           if (!n) return std::unexpected(n.error());
                           if (attempts == 1) {
                             // The other connection commits its change between this attempt's read
                             // and its write, so under serializable isolation the UPDATE below
                             // fails and with_retry runs the lambda again.
                             EXPECT_TRUE(other.execute("UPDATE c SET n = n + 10"));
                           }
                           const auto next = n->integer(0, 0).value_or(0) + 1;
                           if (auto w = c.query("UPDATE c SET n = $1", {next}); !w)
                             return std::unexpected(w.error());
                           return next;
                         });
  ASSERT_TRUE(done.has_value()) << done.error();
  // The second attempt reads 0 + 10 = 10 and writes 11.
  EXPECT_EQ(*done, 11);
  EXPECT_EQ(attempts, 2);

  // Other failures are not retried; nor is a serialization failure past the last attempt.
  attempts = 0;
  auto refused = with_retry(*conn, Isolation::serializable, 3,
                            [&](Connection& c) -> std::expected<int, std::string> {
                              ++attempts;
                              // A missing table is not worth retrying, so the lambda runs exactly
                              // once.
                              auto r = c.query("SELECT n FROM nowhere");
                              if (!r) return std::unexpected(r.error());
                              return 0;
                            });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(attempts, 1);
  attempts = 0;
  auto exhausted = with_retry(*conn, Isolation::serializable, 2,
                              [&](Connection& c) -> std::expected<int, std::string> {
                                ++attempts;
                                if (!c.query("SELECT n FROM c")) return 0;
                                // Every attempt meets a concurrent change, so with two attempts
                                // allowed both fail and the error is returned.
                                EXPECT_TRUE(other.execute("UPDATE c SET n = n + 1"));
                                if (auto w = c.query("UPDATE c SET n = 0"); !w)
                                  return std::unexpected(w.error());
                                return 1;
                              });
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(attempts, 2);
  // The failed last attempt was rolled back too.
  EXPECT_FALSE(conn->in_transaction());
}

}  // namespace
}  // namespace vorn::pq
