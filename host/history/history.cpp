#include "host/history/history.hpp"

#include <sodium.h>

#include <chrono>
#include <iostream>
#include <utility>

#include "host/history/conversations.hpp"
#include "host/history/import.hpp"
#include "host/history/outbox.hpp"
#include "host/history/rows.hpp"
#include "host/history/schema.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::host::history {

History::History(std::filesystem::path file, platform::CredentialStore& credentials, Bounds bounds,
                 Log log, Clock clock)
    : m_file(std::move(file)),
      m_credentials(credentials),
      m_bounds(bounds),
      m_log(log ? std::move(log) : Log([](std::string_view line) { std::cerr << line << '\n'; })),
      m_clock(std::move(clock)) {
  if (sodium_init() < 0) m_log("History: libsodium could not start");
}

History::~History() = default;

std::int64_t History::now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<sql::Database*, std::string> History::connection() {
  if (!m_db) {
    auto db = open_history_file(m_file);
    if (!db) return fail(db);
    m_db.emplace(std::move(*db));
  }
  return &*m_db;
}

std::expected<const HistoryKey*, std::string> History::key() {
  if (m_key) return &*m_key;
  auto db = connection();
  if (!db) return fail(db);
  auto loaded = load_history_key(**db, m_credentials);
  if (!loaded) return fail(loaded);
  m_key.emplace(*loaded);
  return &*m_key;
}

std::expected<History::Open, std::string> History::open() {
  auto db = connection();
  if (!db) return fail(db);
  auto k = key();
  if (!k) return fail(k);
  return Open{**db, **k};
}

std::expected<History::Side, std::string> History::side_connection() {
  std::optional<HistoryKey> key_copy;
  {
    std::scoped_lock lock(m_mutex);
    auto k = key();
    if (!k) return fail(k);
    key_copy.emplace(**k);
  }
  auto db = sql::Database::open(m_file, database_options());
  if (!db) return fail(db);
  return Side{std::move(*db), *key_copy};
}

std::expected<void, std::string> History::append(std::string_view peer, const Message& message) {
  std::scoped_lock lock(m_mutex);
  auto open_history = open();
  if (!open_history) return fail(open_history);
  auto& [db, key] = *open_history;
  auto tx = sql::Transaction::immediate(db);
  if (!tx) return fail(tx);
  if (auto ok = add_message(db, key, peer, message); !ok) return ok;
  if (auto ok = reorder_conversations(db); !ok) return ok;
  return tx->commit();
}

std::expected<std::vector<Conversation>, std::string> History::conversations() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_conversations(**db, [this] { return key(); });
}

std::expected<Page, std::string> History::messages(std::string_view peer,
                                                   std::optional<std::int64_t> before,
                                                   std::size_t limit) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_messages_before(
      **db, [this] { return key(); }, peer, before, limit);
}

std::expected<LaterPage, std::string> History::messages_after(std::string_view peer,
                                                              std::int64_t after,
                                                              std::size_t limit) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_messages_after(
      **db, [this] { return key(); }, peer, after, limit);
}

std::expected<bool, std::string> History::mark_read(std::string_view peer) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return set_unread(**db, peer, false);
}

std::expected<bool, std::string> History::mark_unread(std::string_view peer) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return set_unread(**db, peer, true);
}

std::expected<void, std::string> History::remove_conversation(std::string_view peer) {
  return forget([&](sql::Database& db) { return delete_conversation(db, peer); });
}

std::expected<void, std::string> History::clear() {
  return forget([](sql::Database& db) {
    return db.execute(
        "DELETE FROM conversations; DELETE FROM messages; DELETE FROM pending;"
        " DELETE FROM outbox; DELETE FROM drafts; DELETE FROM contacts;");
  });
}

std::expected<void, std::string> History::forget(
    const std::function<std::expected<void, std::string>(sql::Database&)>& deletion) {
  std::unique_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  if (auto ok = deletion(**db); !ok) return ok;
  ++m_deletions;
  if (auto ok = tx->commit(); !ok) return ok;
  // secure_delete overwrites the freed rows in the database, but the log
  // still holds the pages as they were before: they go once the log is
  // folded in and emptied.
  auto forgotten = (*db)->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  lock.unlock();
  drop_search_index();
  return forgotten;
}

std::expected<Imported, std::string> History::import(
    const std::optional<std::vector<Conversation>>& conversations,
    const std::optional<std::vector<PeerMessages>>& messages) {
  std::scoped_lock lock(m_mutex);
  auto open_history = open();
  if (!open_history) return fail(open_history);
  return import_old_records(open_history->db, open_history->key, conversations, messages);
}

std::expected<std::int64_t, std::string> History::message_count() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto found = single_int(**db, "SELECT count(*) FROM messages", {});
  if (!found) return fail(found);
  return found->value_or(0);
}

std::expected<void, std::string> History::walk(const ConversationVisitor& on_conversation,
                                               const MessageVisitor& on_message,
                                               const ExtraVisitor& on_extra) {
  auto side = side_connection();
  if (!side) return fail(side);
  return walk_history(side->db, side->key, on_conversation, on_message, on_extra);
}

std::expected<Merged, std::string> History::merge(const MergeSource& source) {
  auto side = side_connection();
  if (!side) return fail(side);
  return merge_items(side->db, side->key, source);
}

std::expected<std::vector<std::int64_t>, std::string> History::keep_waiting(
    const std::vector<std::pair<std::string, std::string>>& sender_and_envelope) {
  if (sender_and_envelope.empty()) return std::vector<std::int64_t>();
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return keep_envelopes(**db, sender_and_envelope, {m_bounds, m_own_identity, m_log});
}

std::expected<void, std::string> History::set_contacts(std::span<const std::string> peers) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return write_contacts(**db, peers);
}

void History::set_own_identity(std::string identity) {
  std::scoped_lock lock(m_mutex);
  m_own_identity = std::move(identity);
}

std::expected<std::vector<std::string>, std::string> History::contacts() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_contacts(**db);
}

std::expected<std::vector<WaitingEnvelope>, std::string> History::waiting(
    std::int64_t after, std::size_t limit, const std::optional<std::vector<std::string>>& senders) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_waiting(**db, after, limit, senders);
}

std::expected<std::vector<bool>, std::string> History::add_received(
    std::span<const ReceivedMessage> received) {
  std::scoped_lock lock(m_mutex);
  auto open_history = open();
  if (!open_history) return fail(open_history);
  return file_envelopes(
      open_history->db, open_history->key, received, [this] { return now(); },
      [this](std::string_view point) { checkpoint(point); });
}

std::expected<bool, std::string> History::drop_waiting(std::int64_t seq) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return drop_envelope(**db, seq);
}

std::expected<bool, std::string> History::enqueue(std::string_view peer, const Outgoing& envelope,
                                                  const std::optional<Message>& message,
                                                  const std::optional<std::string>& draft) {
  std::scoped_lock lock(m_mutex);
  auto open_history = open();
  if (!open_history) return fail(open_history);
  auto& [db, key] = *open_history;
  auto tx = sql::Transaction::immediate(db);
  if (!tx) return fail(tx);
  auto queued = queue_envelope(db, key, peer, envelope, message);
  if (!queued || !*queued) return queued;
  if (draft) {
    if (auto ok = write_draft(db, key, peer, *draft); !ok) return fail(ok);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return true;
}

std::expected<std::vector<Outgoing>, std::string> History::outbox() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_outbox(**db);
}

std::expected<std::vector<bool>, std::string> History::mark(std::string_view peer,
                                                            std::span<const std::string> ids,
                                                            State state, std::string_view reason) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  auto marked = advance_state(**db, peer, ids, state, reason);
  if (!marked) return marked;
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return marked;
}

std::expected<void, std::string> History::set_draft(std::string_view peer, std::string_view text) {
  std::scoped_lock lock(m_mutex);
  auto open_history = open();
  if (!open_history) return fail(open_history);
  return write_draft(open_history->db, open_history->key, peer, text);
}

std::expected<std::optional<std::string>, std::string> History::draft(std::string_view peer) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  return read_draft(
      **db, [this] { return key(); }, peer);
}

}  // namespace vorn::host::history
