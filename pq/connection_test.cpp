/*
 * Runs Connection against the throwaway cluster through the ServerTest fixture, so `conn` is
 * already open in a schema of the test's own. The tests check that bound values come back
 * unchanged and never become SQL, and that errors carry the database's name and keep the SQLSTATE
 * until the next success. They also check that a failed open never quotes the password, that
 * notifications follow transaction rules, and that a killed backend is reported and reconnect()
 * restores listening.
 */
#include "pq/connection.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "pq/test_server.hpp"

namespace vorn::pq {
namespace {

using namespace std::chrono_literals;
using Connections = testing::ServerTest;

TEST_F(Connections, ParametersNeverBecomeSql) {
  ASSERT_TRUE(conn->execute("CREATE TABLE t(n bigint, s text, b bytea)").has_value());
  // Zero bytes, a single quote and a backslash: bytes that would break a quoted or escaped text,
  // sent here as a binary parameter.
  const std::vector<std::uint8_t> bytes = {0, 1, 0x27, 0x5c, 0, 0xff};
  const std::vector<std::uint8_t> empty;
  struct Row {
    Param n, s, b;
  };
  const std::string hostile = "'); DROP TABLE t; --";
  // ORDER BY n NULLS LAST reads these back as INT64_MIN, INT64_MAX and then the all-NULL row, so
  // result rows 0, 1 and 2 match this array's order.
  const Row rows[] = {
      {INT64_MIN, hostile, bytes},
      {INT64_MAX, "été \"quoted\" $1", empty},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& r : rows)
    ASSERT_TRUE(conn->query("INSERT INTO t VALUES($1, $2, $3)", {r.n, r.s, r.b}).has_value());

  auto read = conn->query("SELECT n, s, b FROM t ORDER BY n NULLS LAST");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->rows(), 3);
  EXPECT_EQ(read->integer(0, 0), INT64_MIN);
  EXPECT_EQ(read->text(0, 1), hostile);
  EXPECT_EQ(read->bytes(0, 2), bytes);
  EXPECT_EQ(read->integer(1, 0), INT64_MAX);
  EXPECT_EQ(read->text(1, 1), "été \"quoted\" $1");
  // An empty bytea is a value, not NULL: null() is false and bytes() gives an empty vector.
  EXPECT_FALSE(read->null(1, 2));
  EXPECT_TRUE(read->bytes(1, 2).empty());
  EXPECT_TRUE(read->null(2, 0) && read->null(2, 1) && read->null(2, 2));
  EXPECT_EQ(read->integer(2, 0), std::nullopt);
  // Row 0's column 1 holds the hostile text, which from_chars cannot read as a whole number.
  EXPECT_EQ(read->integer(0, 1), std::nullopt) << "a text is no number";
}

TEST_F(Connections, ErrorsNameTheDatabaseAndKeepTheState) {
  struct Case {
    const char* sql;
    std::initializer_list<Param> params;
    const char* state;
    const char* starts;
  };
  // The last case is refused before anything reaches the server, so no SQLSTATE is set and
  // last_state() is empty.
  const Case cases[] = {
      {"SELEC 1", {}, "42601", "Database error: syntax error"},
      {"SELECT * FROM nowhere", {}, "42P01", "Database error: relation \"nowhere\" does not exist"},
      {"SELECT $1::bigint", {"twelve"}, "22P02", "Database error: invalid input syntax"},
      {"SELECT $1::text, $2::text",
       {"a", std::string_view("a\0b", 3)},
       "",
       "Database error: cannot bind parameter 2: text holds a zero byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = conn->query(c.sql, c.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    EXPECT_EQ(conn->last_state(), c.state);
    // Each success clears last_state(), so one case's state cannot leak into the next.
    ASSERT_TRUE(conn->query("SELECT 1").has_value());
    EXPECT_EQ(conn->last_state(), "");
  }
}

// The socket folder does not exist, so connecting fails; the error must start with the name given
// in Options.
TEST(Connection, AnUnreachableServerIsNamedWithoutItsPassword) {
  auto c = Connection::open("host=/nonexistent-vorn-folder user=relay password=hunter2",
                            {.name = "Relay database"});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().starts_with("Relay database cannot be reached: ")) << c.error();
  EXPECT_EQ(c.error().find("hunter2"), std::string::npos) << c.error();

  // A URI that cannot be parsed also fails in open(), under the default name "Database".
  auto garbled = Connection::open("postgresql://[broken");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().starts_with("Database cannot be reached: ")) << garbled.error();
}

TEST_F(Connections, NotificationsReachListenersOnceCommitted) {
  auto listener = open();
  // Any text names a channel: it is quoted, never spliced.
  const std::string channel = "bob's \"box\"; DROP";
  ASSERT_TRUE(listener.listen(channel).has_value());
  // A wait that times out with nothing received succeeds with an empty list rather than an error.
  auto none = listener.wait_notifications(10ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(conn->notify(channel, "now").has_value());
  {
    ASSERT_TRUE(conn->execute("BEGIN").has_value());
    ASSERT_TRUE(conn->notify(channel, "never").has_value());
    ASSERT_TRUE(conn->execute("ROLLBACK").has_value());
    ASSERT_TRUE(conn->execute("BEGIN").has_value());
    ASSERT_TRUE(conn->notify(channel, "at commit").has_value());
    // The "never" notification was rolled back and "at commit" waits for COMMIT, so only "now" can
    // arrive here.
    auto early = listener.wait_notifications(50ms);
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->size(), 1u) << "only the one sent outside a transaction";
    ASSERT_TRUE(conn->execute("COMMIT").has_value());
    ASSERT_EQ(early->at(0).payload, "now");
    EXPECT_EQ(early->at(0).channel, channel);
    // A notification's sender is the backend pid of the connection that ran NOTIFY.
    EXPECT_EQ(early->at(0).sender, conn->backend_pid());
  }
  auto late = listener.wait_notifications(5s);
  ASSERT_TRUE(late.has_value());
  ASSERT_EQ(late->size(), 1u);
  EXPECT_EQ(late->at(0).payload, "at commit");
}

TEST_F(Connections, ALostConnectionIsReportedAndReopened) {
  auto listener = open();
  ASSERT_TRUE(listener.listen("box").has_value());
  // Another connection ends the listener's backend; its int pid binds through Param's int
  // constructor.
  ASSERT_TRUE(
      conn->query("SELECT pg_terminate_backend($1::int)", {listener.backend_pid()}).has_value());

  // The end is seen by whichever comes first: a wait or a statement.
  auto waited = listener.wait_notifications(5s);
  // The first wait may still succeed with nothing if the loss is not yet seen; the second one must
  // then report it.
  if (waited) waited = listener.wait_notifications(5s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().starts_with("Database error: connection lost")) << waited.error();
  EXPECT_FALSE(listener.alive());
  EXPECT_EQ(listener.socket(), -1);
  auto refused = listener.query("SELECT 1");
  ASSERT_FALSE(refused.has_value());
  // Once lost, a statement is refused and last_state() reads "08006".
  EXPECT_EQ(listener.last_state(), "08006");

  // A reconnected connection listens to nothing, so the channel is subscribed again.
  ASSERT_TRUE(listener.reconnect().has_value());
  ASSERT_TRUE(listener.listen("box").has_value());
  ASSERT_TRUE(conn->notify("box", "again").has_value());
  auto back = listener.wait_notifications(5s);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->at(0).payload, "again");
}

}  // namespace
}  // namespace vorn::pq
