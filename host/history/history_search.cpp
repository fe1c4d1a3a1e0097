#include <sodium.h>

#include <algorithm>
#include <thread>

#include "host/history/history.hpp"
#include "host/history/rows.hpp"
#include "host/history/sealing.hpp"
#include "sqlite/statement.hpp"

// The history's search: texts opened batch by batch outside the lock, on
// as many cores as there are, or read from the index kept in memory.
namespace vorn::host::history {

std::expected<Findings, std::string> History::search(std::string_view query,
                                                     std::optional<std::string_view> peer,
                                                     std::optional<std::int64_t> before,
                                                     std::size_t limit,
                                                     const std::function<bool()>& cancelled) {
  // Enough texts per batch that reading them costs little beside opening
  // them, few enough that other calls wait only a moment for the lock.
  constexpr std::int64_t batch_size = 4096;
  Matcher matcher(query);
  Findings out;
  if (matcher.empty() || limit == 0) return out;
  // The texts are opened outside the lock, with a copy of the key.
  std::optional<HistoryKey> key_copy;
  {
    std::scoped_lock lock(m_mutex);
    auto k = key();
    if (!k) return fail(k);
    key_copy.emplace(**k);
  }

  // Once the texts were opened into memory, a search reads them there.
  bool indexed = false;
  {
    std::scoped_lock index_lock(m_index_mutex);
    if (m_index && m_index_deletions != m_deletions.load()) m_index.reset();
    if (m_index) {
      indexed = true;
      if (auto ok = catch_up(*m_index, *key_copy, cancelled); !ok) return fail(ok);
      const bool whole = m_index->scan(
          peer, before.value_or(INT64_MAX),
          [&](std::string_view folded) { return matcher.matches_folded(folded); },
          [&](std::int64_t seq, std::string_view found_peer) {
            out.found.push_back({seq, std::string(found_peer), {}, {}});
            if (out.found.size() < limit) return true;
            out.older = seq;
            return false;
          },
          cancelled);
      out.cancelled = !whole || (cancelled && cancelled());
    }
  }

  // One batch's rows: the sealed texts back to back, and each row's place,
  // conversation (an index into `peers`) and end in `sealed`.
  struct Row {
    std::int64_t seq;
    std::size_t peer;
    std::size_t end;
  };
  std::vector<unsigned char> sealed;
  std::vector<Row> rows;
  std::vector<std::string> peers;
  // What one part of a batch found; a damaged record fails the search.
  struct Part {
    std::vector<Found> found;
    bool damaged = false;
  };
  const std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<Matcher> helper_matchers(parts - 1, matcher);
  std::int64_t cursor = before.value_or(INT64_MAX);
  while (!indexed) {
    if (cancelled && cancelled()) {
      out.cancelled = true;
      break;
    }
    sealed.clear();
    rows.clear();
    {
      std::scoped_lock lock(m_mutex);
      auto db = connection();
      if (!db) return fail(db);
      auto stmt = sql::Statement::prepare(
          **db, peer ? "SELECT seq, peer, content FROM messages WHERE peer = ?1 AND seq < ?2"
                       " ORDER BY seq DESC LIMIT ?3"
                     : "SELECT seq, peer, content FROM messages WHERE seq < ?2"
                       " ORDER BY seq DESC LIMIT ?3");
      if (!stmt) return fail(stmt);
      if (peer) stmt->bind(1, *peer);
      stmt->bind(2, cursor).bind(3, batch_size);
      for (auto row : stmt->rows()) {
        if (!row) return fail(row);
        const auto name = row->column_view(1);
        auto known = std::ranges::find(peers, name);
        if (known == peers.end()) known = peers.emplace(peers.end(), name);
        const auto blob = row->column_blob(2);
        sealed.insert(sealed.end(), blob.begin(), blob.end());
        rows.push_back(
            {row->column_int(0), static_cast<std::size_t>(known - peers.begin()), sealed.size()});
      }
    }
    // The batch in as many parts as there are cores to open texts on, the
    // newest part on this thread; the parts' finds are taken in order.
    const std::size_t part_count = std::min(parts, std::max<std::size_t>(1, rows.size() / 256));
    std::vector<Part> results(part_count);
    const auto run_part = [&](std::size_t index, Matcher& part_matcher) {
      const auto from = rows.size() * index / part_count;
      const auto to = rows.size() * (index + 1) / part_count;
      auto& result = results[index];
      std::string opened;
      for (auto i = from; i < to && result.found.size() < limit; ++i) {
        const auto& row = rows[i];
        const auto start = i == 0 ? 0 : rows[i - 1].end;
        const std::span<const unsigned char> content(sealed.data() + start, row.end - start);
        if (!open_sealed(*key_copy, content, peers[row.peer], opened)) {
          result.damaged = true;
          break;
        }
        if (!part_matcher.matches(opened)) continue;
        Message message;
        message.content = opened;
        result.found.push_back(
            {row.seq, peers[row.peer], std::move(message), part_matcher.snippet(opened)});
      }
      sodium_memzero(opened.data(), opened.size());
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t index = 1; index < part_count; ++index)
        helpers.emplace_back([&, index] { run_part(index, helper_matchers[index - 1]); });
      run_part(0, matcher);
    }
    for (auto& result : results) {
      if (result.damaged) return std::unexpected(std::string(damaged_record));
      for (auto& found : result.found) {
        out.found.push_back(std::move(found));
        if (out.found.size() == limit) break;
      }
      if (out.found.size() == limit) {
        out.older = out.found.back().seq;
        break;
      }
    }
    if (out.older || rows.size() < static_cast<std::size_t>(batch_size)) break;
    cursor = rows.back().seq;
  }
  sodium_memzero(sealed.data(), sealed.size());
  // Whoever searched once is likely to again: the texts go into memory now,
  // after this answer's work rather than competing with it.
  if (!indexed && !out.cancelled) start_search_index();

  // The rest of each found message, read once it is known to be wanted.
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(
      **db, "SELECT " + std::string(message_columns) + ", content FROM messages WHERE seq = ?");
  if (!stmt) return fail(stmt);
  std::string opened;
  for (auto& found : out.found) {
    stmt->reset();
    stmt->bind(1, found.seq);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) {
      found.seq = 0;  // removed since it was found; dropped below
      continue;
    }
    auto& m = found.message;
    if (auto ok = read_message_row(sql::Row(*stmt), 0, m); !ok) return fail(ok);
    if (m.content.empty()) {
      // Found in the index, which keeps only folded words: the text itself.
      if (!open_sealed(*key_copy, stmt->column_blob(8), found.peer, opened))
        return std::unexpected(std::string(damaged_record));
      m.content = opened;
      found.snippet = matcher.snippet(opened);
    }
  }
  sodium_memzero(opened.data(), opened.size());
  std::erase_if(out.found, [](const Found& f) { return f.seq == 0; });
  return out;
}

std::expected<void, std::string> History::catch_up(SearchIndex& index, const HistoryKey& key,
                                                   const std::function<bool()>& cancelled) {
  constexpr std::int64_t batch_size = 4096;
  struct Row {
    std::int64_t seq;
    std::string peer;
    std::vector<unsigned char> sealed;
  };
  std::vector<Row> rows;
  Matcher folder("");
  std::string opened;
  for (;;) {
    if (cancelled && cancelled()) return {};
    rows.clear();
    {
      std::scoped_lock lock(m_mutex);
      auto db = connection();
      if (!db) return fail(db);
      auto stmt = sql::Statement::prepare(
          **db, "SELECT seq, peer, content FROM messages WHERE seq > ? ORDER BY seq LIMIT ?");
      if (!stmt) return fail(stmt);
      stmt->bind(1, index.newest()).bind(2, batch_size);
      for (auto row : stmt->rows()) {
        if (!row) return fail(row);
        const auto blob = row->column_blob(2);
        rows.push_back({row->column_int(0), std::string(row->column_view(1)),
                        std::vector<unsigned char>(blob.begin(), blob.end())});
      }
    }
    for (const auto& row : rows) {
      if (!open_sealed(key, row.sealed, row.peer, opened))
        return std::unexpected(std::string(damaged_record));
      index.add(row.seq, row.peer, folder.folded(opened));
    }
    sodium_memzero(opened.data(), opened.size());
    if (rows.size() < static_cast<std::size_t>(batch_size)) return {};
  }
}

std::expected<void, std::string> History::build_search_index(
    const std::function<bool()>& cancelled) {
  const auto deletions = m_deletions.load();
  std::optional<HistoryKey> key_copy;
  {
    std::scoped_lock lock(m_mutex);
    auto k = key();
    if (!k) return fail(k);
    key_copy.emplace(**k);
  }
  SearchIndex index;
  if (auto ok = catch_up(index, *key_copy, cancelled); !ok) return ok;
  if (cancelled && cancelled()) return {};
  index.compact();
  std::scoped_lock index_lock(m_index_mutex);
  // Built while something was deleted: it may hold what is gone.
  if (deletions != m_deletions.load()) return {};
  m_index = std::move(index);
  m_index_deletions = deletions;
  return {};
}

void History::drop_search_index() {
  // Taken after m_mutex is let go: the index's lock always comes first.
  std::scoped_lock index_lock(m_index_mutex);
  if (m_index && m_index_deletions != m_deletions.load()) m_index.reset();
}

std::size_t History::search_index_bytes() {
  std::scoped_lock index_lock(m_index_mutex);
  return m_index ? m_index->bytes() : 0;
}

void History::start_search_index() {
  if (m_index_building.exchange(true)) return;
  // Moving in a new thread joins the last one, which has ended.
  m_index_builder = std::jthread([this](std::stop_token stop) {
    if (auto built = build_search_index([&stop] { return stop.stop_requested(); }); !built)
      m_log("History: the search index was not built: " + built.error());
    m_index_building = false;
  });
}

}  // namespace vorn::host::history
