#include "server/database_thread.hpp"

#include <vector>

#include "server/sqlite_store.hpp"

namespace vorn::relay_server {
namespace {

// Enough to fill a flush with a burst of clients, small enough that the
// first of them does not wait long for the last.
constexpr std::size_t max_group = 256;

}  // namespace

DatabaseThread::DatabaseThread(GroupOpener& groups)
    : m_groups(groups), m_thread([this] { loop(); }) {}

DatabaseThread::DatabaseThread(sqlite::Database& db)
    : m_own_groups(std::make_unique<SqliteGroups>(db)),
      m_groups(*m_own_groups),
      m_thread([this] { loop(); }) {}

DatabaseThread::~DatabaseThread() {
  stop();
}

void DatabaseThread::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
  m_jobs.clear();
}

void DatabaseThread::enqueue(std::unique_ptr<DatabaseJob> job) {
  {
    // After stop() nothing runs it; the destructor drops it with the rest.
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
}

void DatabaseThread::loop() {
  for (;;) {
    std::vector<std::unique_ptr<DatabaseJob>> group;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
      if (m_stopping) return;
      while (!m_jobs.empty() && group.size() < max_group) {
        group.push_back(std::move(m_jobs.front()));
        m_jobs.pop_front();
      }
    }

    // Jobs run in arrival order, so a poll sees the acknowledgement that
    // came before it. Reads ahead of the group's first write see committed
    // state only and answer at once; the rest wait for the commit.
    std::size_t first_write = 0;
    while (first_write < group.size() && group[first_write]->read_only()) {
      group[first_write]->run();
      group[first_write]->finish(nullptr);
      ++first_write;
    }
    if (first_write == group.size()) continue;

    // Light writes (poll marks, removals) commit first in a transaction of
    // their own that does not wait for the disk: their WAL frames reach the
    // file at once and the disk with the next flush, so a killed process
    // loses nothing and a crashed machine at most some removals and poll
    // marks (the same envelopes are handed out again). Confirmed writes,
    // and reads behind them, follow in one flushed transaction. A poll
    // therefore may not see a push of its own group: that push had not been
    // confirmed to anyone yet.
    std::vector<DatabaseJob*> light;
    std::vector<DatabaseJob*> full;
    for (std::size_t i = first_write; i < group.size(); ++i)
      (group[i]->durability() == Durability::light ? light : full).push_back(group[i].get());
    if (!light.empty()) commit(light, false);
    if (!full.empty()) commit(full, true);
  }
}

void DatabaseThread::commit(const std::vector<DatabaseJob*>& jobs, bool flush) {
  std::optional<std::string> error;
  {
    auto group = m_groups.begin_group(flush);
    if (!group) error = group.error();
    for (std::size_t i = 0; !error && i < jobs.size(); ++i) {
      jobs[i]->run();
      if (!(*group)->intact()) error = (*group)->broken_reason();
    }
    if (!error) {
      if (auto committed = (*group)->commit(); !committed) error = committed.error();
    }
  }  // a group that did not commit rolls back here, before anyone hears of it
  for (auto* job : jobs) job->finish(error ? &*error : nullptr);
}

}  // namespace vorn::relay_server
