/*
 * Tests DatabaseThread, which runs jobs on one SQLite connection and answers asio coroutines, by
 * checking when each answer arrives relative to the commit of its work. The fixture gives each
 * test a fresh database file holding one table t. It also supplies job factories that insert a
 * value or count rows on that connection. A second connection, opened per check, sees only
 * committed rows, so comparing it with a job's answer shows whether the answer came before the
 * commit. GroupTest keeps the worker busy with a gated first job so that the jobs queued behind it
 * run together.
 */
#include "server/database_thread.hpp"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "sqlite/statement.hpp"

namespace vorn::relay_server {
namespace {

using sqlite::Database;
using sqlite::Statement;

using Result = std::expected<int, std::string>;

// Builds the failure value handed to submit: a message becomes an error Result. The throwing test
// expects the exception text inside it.
Result failed(std::string error) {
  return std::unexpected(std::move(error));
}

class DatabaseThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name make the file name unique per run and per test, so tests
    // never share a database file.
    m_path = std::filesystem::temp_directory_path() /
             ("vorn-database-thread-" +
              std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    // Removes a file left by an earlier run with the same seed, so each test starts from an empty
    // table.
    std::filesystem::remove(m_path);
    auto db = Database::open(m_path.string());
    ASSERT_TRUE(db.has_value());
    // The connection lives in an optional so TearDown can close it before deleting the files.
    m_db.emplace(std::move(*db));
    ASSERT_TRUE(m_db->execute("CREATE TABLE t(x INTEGER)").has_value());
  }
  void TearDown() override {
    // Closing the connection first lets the database file and any WAL and shared-memory side files
    // be removed.
    m_db.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(m_path.string() + suffix);
  }

  // Rows as another connection sees them: only what was committed.
  std::int64_t committed_rows(std::string_view where = "1") {
    // A separate connection cannot see writes still inside m_db's open transaction, so this counts
    // only committed rows. The default filter "1" counts every row.
    auto other = Database::open(m_path.string());
    auto count = Statement::prepare(*other, "SELECT count(*) FROM t WHERE " + std::string(where));
    (void)count->step();
    return count->column_int(0);
  }

  // Returns a job for the worker that inserts x on the shared connection and answers x, or the
  // step's error text.
  std::function<Result()> insert(int x) {
    return [this, x]() -> Result {
      auto statement = Statement::prepare(*m_db, "INSERT INTO t VALUES(?1)");
      statement->bind(1, std::int64_t{x});
      if (auto r = statement->step(); !r) return std::unexpected(r.error());
      return x;
    };
  }

  std::filesystem::path m_path;
  std::optional<Database> m_db;
};

// Twenty coroutines each submit one insert. After its answer, each coroutine counts its own row
// from another connection, which must already show it.
TEST_F(DatabaseThreadTest, EveryWaiterHearsAfterItsGroupIsCommitted) {
  asio::io_context io;
  DatabaseThread worker(*m_db);
  std::vector<Result> results(20);
  std::vector<std::int64_t> seen_committed(20);
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          results[static_cast<std::size_t>(i)] =
              co_await worker.submit(insert(i), failed, asio::use_awaitable);
          seen_committed[static_cast<std::size_t>(i)] = committed_rows("x = " + std::to_string(i));
        },
        asio::detached);
  }
  // run returns once all twenty coroutines have finished.
  io.run();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)], Result(i));
    EXPECT_EQ(seen_committed[static_cast<std::size_t>(i)], 1) << "answered before its commit";
  }
  EXPECT_EQ(committed_rows(), 20);
}

// Holds the database thread with a first job so that the jobs submitted next
// queue up as one group, then runs them.
class GroupTest : public DatabaseThreadTest {
 protected:
  // The gate job's slot is jobs.size(), past the end of results, so only the listed jobs are
  // recorded. Each pair's bool picks submit_read over submit.
  void run_group(std::vector<std::pair<std::function<Result()>, bool>> jobs) {
    asio::io_context io;
    DatabaseThread worker(*m_db);
    std::promise<void> started, release;
    auto gate = release.get_future().share();
    // -1 marks a slot that was never answered.
    results.assign(jobs.size(), Result(-1));
    committed_at_answer.assign(jobs.size(), -1);
    auto submit = [&](std::size_t slot, std::function<Result()> work, bool read_only) {
      asio::co_spawn(
          io,
          [&, slot, read_only, work = std::move(work)]() -> asio::awaitable<void> {
            // Two co_awaits in one conditional expression miscompile on GCC 12.
            Result result;
            if (read_only)
              result = co_await worker.submit_read(work, failed, asio::use_awaitable);
            else
              result = co_await worker.submit(work, failed, asio::use_awaitable);
            // Keeps the gate job's answer out of the vectors.
            if (slot < results.size()) {
              results[slot] = std::move(result);
              // Counts the committed rows at the moment this answer arrives, for tests that check
              // the answer came after the commit.
              committed_at_answer[slot] = committed_rows();
            }
          },
          asio::detached);
    };
    // The gate job signals that it is running and then blocks the database thread until release is
    // set.
    submit(
        jobs.size(),
        [&]() -> Result {
          started.set_value();
          gate.wait();
          return 0;
        },
        false);
    // poll hands the gate job to the worker without waiting. Waiting on started then proves the
    // database thread is blocked, so every job submitted next queues behind it.
    io.poll();
    started.get_future().wait();
    for (std::size_t i = 0; i < jobs.size(); ++i)
      submit(i, std::move(jobs[i].first), jobs[i].second);
    // A second poll starts all the new coroutines, so their jobs are queued before the gate opens.
    io.poll();
    release.set_value();
    // Releasing the gate lets the queued jobs run. run returns when every coroutine has its
    // answer.
    io.run();
  }

  // Counts rows through m_db, the worker's own connection, so it also sees writes of the group
  // that are not yet committed.
  std::function<Result()> count() {
    return [this]() -> Result {
      auto statement = Statement::prepare(*m_db, "SELECT count(*) FROM t");
      (void)statement->step();
      return static_cast<int>(statement->column_int(0));
    };
  }

  std::vector<Result> results;
  std::vector<std::int64_t> committed_at_answer;
};

// The group is a read, insert 1, a job that rolls back the open transaction, insert 3, and a read.
TEST_F(GroupTest, ALostTransactionFailsEveryWriteOfTheGroup) {
  auto lose_transaction = [this]() -> Result {
    (void)m_db->execute("ROLLBACK");  // as SQLite does by itself on a full disk
    return 2;
  };
  run_group({{count(), true},
             {insert(1), false},
             {lose_transaction, false},
             {insert(3), false},
             {count(), true}});
  EXPECT_EQ(results[0], Result(0)) << "a read ahead of the writes sees committed state and answers";
  // Every job after the first read must get an error, including insert(1), which ran before the
  // rollback, and the trailing read.
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_FALSE(results[i].has_value()) << i;
  // No row of the group may be committed.
  EXPECT_EQ(committed_rows(), 0);
}

TEST_F(GroupTest, AReadBehindAWriteSeesItAndWaitsForItsCommit) {
  // The read runs after insert(1) in the same group, so it counts 1 through the shared connection.
  run_group({{insert(1), false}, {count(), true}});
  EXPECT_EQ(results[0], Result(1));
  EXPECT_EQ(results[1], Result(1));
  // A committed count of 1 at the answer shows the read's answer waited for the commit of the row
  // it saw.
  EXPECT_EQ(committed_at_answer[1], 1) << "answered before the commit of what it read";
}

// A job that throws still gets an answer, built by failed from the exception text. The worker then
// runs the next insert and commits it.
TEST_F(DatabaseThreadTest, AThrowingJobGetsItsFailureValueAndOthersCarryOn) {
  asio::io_context io;
  DatabaseThread worker(*m_db);
  Result thrown, fine;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        thrown = co_await worker.submit([]() -> Result { throw std::runtime_error("boom"); },
                                        failed, asio::use_awaitable);
        fine = co_await worker.submit(insert(5), failed, asio::use_awaitable);
      },
      asio::detached);
  io.run();
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().find("boom"), std::string::npos);
  EXPECT_EQ(fine, Result(5));
  EXPECT_EQ(committed_rows(), 1);
}

}  // namespace
}  // namespace vorn::relay_server
