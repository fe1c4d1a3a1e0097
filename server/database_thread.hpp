#pragma once
// The database thread: runs storage work one job at a time, and commits the jobs
// that queued up meanwhile as one transaction, so one disk flush serves many
// clients. Nobody hears of a job's result before its group is committed.
// A job that only reads and finds no write ahead of it in its group sees
// committed state only, so it answers without waiting for the flush.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "server/store_group.hpp"
#include "sqlite/database.hpp"

namespace vorn::relay_server {

/// What a job needs from the commit of its group.
enum class Durability {
  none,   ///< reads only: needs no commit
  light,  ///< writes that may be lost with the machine (not with the process): no disk flush
  full,   ///< writes that are confirmed to a client: flushed to disk before anyone hears
};

/// One unit of storage work with its way back to whoever waits for it.
class DatabaseJob {
 public:
  virtual ~DatabaseJob() = default;
  /// What the job's group commit must give it.
  virtual Durability durability() const = 0;
  /// True when the job only reads (and so needs no commit).
  bool read_only() const { return durability() == Durability::none; }
  /// Does the work, inside the group's transaction, on the database thread.
  virtual void run() = 0;
  /// Hands the result (or `commit_error` when the group failed) back to the waiter's executor.
  virtual void finish(const std::string* commit_error) = 0;
};

/// Serialises every use of one database on a thread of its own, with group commit.
class DatabaseThread {
 public:
  /// Starts the thread; `groups` (a store) must outlive the worker.
  explicit DatabaseThread(GroupOpener& groups);
  /// The same on a bare SQLite connection.
  explicit DatabaseThread(sqlite::Database& db);
  /// Stops the thread; queued jobs that never ran are dropped on the calling thread.
  ~DatabaseThread();
  DatabaseThread(const DatabaseThread&) = delete;
  DatabaseThread& operator=(const DatabaseThread&) = delete;

  /// Runs `work()` on the database thread; completes with its result, or `failure(error)` when the
  /// commit failed.
  template <class Work, class Failure, class Token>
  auto submit(Work work, Failure failure, Token&& token) {
    return submit_job(Durability::full, std::move(work), std::move(failure),
                      std::forward<Token>(token));
  }

  /// The same for writes whose loss in a machine crash costs nothing but a repeat (a removal of
  /// delivered envelopes, a poll mark): a group of only such jobs commits without a disk flush, so
  /// they never wait for the disk. They still survive the relay process being killed.
  template <class Work, class Failure, class Token>
  auto submit_light(Work work, Failure failure, Token&& token) {
    return submit_job(Durability::light, std::move(work), std::move(failure),
                      std::forward<Token>(token));
  }

  /// The same for work that writes nothing: ahead of any write in its group it answers without
  /// waiting.
  template <class Work, class Failure, class Token>
  auto submit_read(Work work, Failure failure, Token&& token) {
    return submit_job(Durability::none, std::move(work), std::move(failure),
                      std::forward<Token>(token));
  }

  /// Stops taking jobs and joins the thread; jobs not started are dropped here.
  void stop();

 private:
  template <class Work, class Failure, class Token>
  auto submit_job(Durability durability, Work work, Failure failure, Token&& token);
  void enqueue(std::unique_ptr<DatabaseJob> job);
  void loop();
  void commit(const std::vector<DatabaseJob*>& jobs, bool flush);

  std::unique_ptr<GroupOpener> m_own_groups;
  GroupOpener& m_groups;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::unique_ptr<DatabaseJob>> m_jobs;
  bool m_stopping = false;
  std::thread m_thread;
};

namespace detail {

template <class Result, class Work, class Failure, class Handler>
class TypedDatabaseJob final : public DatabaseJob {
 public:
  TypedDatabaseJob(Durability durability, Work work, Failure failure, Handler handler)
      : m_durability(durability),
        m_work(std::move(work)),
        m_failure(std::move(failure)),
        m_handler(std::move(handler)),
        m_guard(asio::make_work_guard(asio::get_associated_executor(m_handler))) {}

  Durability durability() const override { return m_durability; }

  void run() override {
    try {
      m_result.emplace(m_work());
    } catch (const std::exception& error) {
      m_result.emplace(m_failure(std::string("Internal error: ") + error.what()));
    }
  }

  void finish(const std::string* commit_error) override {
    if (commit_error || !m_result)
      m_result.emplace(m_failure(commit_error ? *commit_error : "Job did not run"));
    auto executor = m_guard.get_executor();
    asio::post(executor, [handler = std::move(m_handler), result = std::move(*m_result)]() mutable {
      std::move(handler)(std::move(result));
    });
    m_guard.reset();
  }

 private:
  Durability m_durability;
  Work m_work;
  Failure m_failure;
  Handler m_handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> m_guard;
  std::optional<Result> m_result;
};

}  // namespace detail

template <class Work, class Failure, class Token>
auto DatabaseThread::submit_job(Durability durability, Work work, Failure failure, Token&& token) {
  using Result = std::invoke_result_t<Work&>;
  return asio::async_initiate<Token, void(Result)>(
      [this, durability](auto handler, Work w, Failure f) {
        using Handler = decltype(handler);
        enqueue(std::make_unique<detail::TypedDatabaseJob<Result, Work, Failure, Handler>>(
            durability, std::move(w), std::move(f), std::move(handler)));
      },
      token, std::move(work), std::move(failure));
}

}  // namespace vorn::relay_server
