#include "mailbox.hpp"

#include <bit>

namespace vorn::relay_server {

// A delivered envelope keeps its row, emptied, as proof that (sender,
// message id) was seen: a retried or replayed push of it must not reach the
// recipient a second time. Rows are purged after the retention period.
std::expected<void, std::string> Mailbox::create_schema() {
  return m_db->execute(R"sql(
        CREATE TABLE IF NOT EXISTS envelopes(
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            recipient BLOB,
            sender BLOB NOT NULL,
            message_id TEXT NOT NULL,
            ciphertext BLOB,
            nonce BLOB,
            timestamp INTEGER,
            signature BLOB,
            received_at INTEGER NOT NULL,
            delivered_at INTEGER,
            UNIQUE(sender, message_id));
        CREATE INDEX IF NOT EXISTS envelopes_waiting ON envelopes(recipient, id) WHERE delivered_at IS NULL;
        CREATE INDEX IF NOT EXISTS envelopes_delivered ON envelopes(delivered_at) WHERE delivered_at IS NOT NULL;
        CREATE TABLE IF NOT EXISTS poll_acks(
            recipient BLOB PRIMARY KEY,
            last_timestamp INTEGER NOT NULL) WITHOUT ROWID;
    )sql");
}

std::expected<PushResult, std::string> Mailbox::push(const Envelope& envelope,
                                                     std::int64_t now_ms) {
  auto insert = Statement::prepare(*m_db, R"sql(
        INSERT INTO envelopes(recipient, sender, message_id, ciphertext, nonce, timestamp, signature, received_at)
        VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
        ON CONFLICT(sender, message_id) DO NOTHING)sql");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, envelope.to)
      .bind(2, envelope.from)
      .bind(3, envelope.message_id)
      .bind(4, envelope.ciphertext)
      .bind(5, envelope.nonce)
      .bind(6, std::bit_cast<std::int64_t>(envelope.timestamp))
      .bind(7, envelope.signature)
      .bind(8, now_ms);
  if (auto r = insert->step(); !r) return std::unexpected(r.error());
  return m_db->changes() == 1 ? PushResult::stored : PushResult::duplicate;
}

std::expected<std::int64_t, std::string> Mailbox::high_water() {
  // The sequence, not max(id): ids of purged rows are never reused.
  auto query =
      Statement::prepare(*m_db, "SELECT seq FROM sqlite_sequence WHERE name = 'envelopes'");
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  return *row ? query->column_int(0) : 0;
}

std::expected<std::vector<StoredEnvelope>, std::string> Mailbox::pending(
    std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit) {
  auto query = Statement::prepare(*m_db, R"sql(
        SELECT id, recipient, sender, ciphertext, nonce, timestamp, message_id, signature FROM envelopes
        WHERE recipient = ?1 AND delivered_at IS NULL AND id <= ?2 ORDER BY id LIMIT ?3)sql");
  if (!query) return std::unexpected(query.error());
  query->bind(1, recipient).bind(2, up_to_id).bind(3, static_cast<std::int64_t>(limit));
  std::vector<StoredEnvelope> out;
  for (;;) {
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto bytes = [&](int column) {
      auto blob = query->column_blob(column);
      return Bytes(blob.begin(), blob.end());
    };
    StoredEnvelope stored;
    stored.id = query->column_int(0);
    stored.envelope.to = bytes(1);
    stored.envelope.from = bytes(2);
    stored.envelope.ciphertext = bytes(3);
    stored.envelope.nonce = bytes(4);
    stored.envelope.timestamp = std::bit_cast<std::uint64_t>(query->column_int(5));
    stored.envelope.message_id = query->column_text(6);
    stored.envelope.signature = bytes(7);
    out.push_back(std::move(stored));
  }
  return out;
}

std::expected<AckResult, std::string> Mailbox::acknowledge(std::span<const std::uint8_t> recipient,
                                                           std::uint64_t poll_timestamp,
                                                           std::span<const std::int64_t> ids,
                                                           std::int64_t now_ms) {
  auto transaction = Transaction::begin(*m_db);
  if (!transaction) return std::unexpected(transaction.error());

  // Only a poll newer than every acknowledged one may remove envelopes, so a
  // replayed poll signature can read (sealed) envelopes but never make the
  // recipient lose one.
  auto last =
      Statement::prepare(*m_db, "SELECT last_timestamp FROM poll_acks WHERE recipient = ?1");
  if (!last) return std::unexpected(last.error());
  last->bind(1, recipient);
  auto row = last->step();
  if (!row) return std::unexpected(row.error());
  if (*row && poll_timestamp <= std::bit_cast<std::uint64_t>(last->column_int(0)))
    return AckResult{};

  auto remember = Statement::prepare(*m_db, R"sql(
        INSERT INTO poll_acks(recipient, last_timestamp) VALUES(?1, ?2)
        ON CONFLICT(recipient) DO UPDATE SET last_timestamp = excluded.last_timestamp)sql");
  if (!remember) return std::unexpected(remember.error());
  remember->bind(1, recipient).bind(2, std::bit_cast<std::int64_t>(poll_timestamp));
  if (auto r = remember->step(); !r) return std::unexpected(r.error());

  auto empty = Statement::prepare(*m_db, R"sql(
        UPDATE envelopes SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL, signature = NULL,
            delivered_at = ?3
        WHERE id = ?1 AND recipient = ?2 AND delivered_at IS NULL)sql");
  if (!empty) return std::unexpected(empty.error());
  AckResult result{.accepted = true};
  for (const auto id : ids) {
    empty->reset();
    empty->bind(1, id).bind(2, recipient).bind(3, now_ms);
    if (auto r = empty->step(); !r) return std::unexpected(r.error());
    result.removed += m_db->changes();
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return result;
}

std::expected<std::int64_t, std::string> Mailbox::purge_delivered(std::int64_t before_ms) {
  auto purge = Statement::prepare(
      *m_db, "DELETE FROM envelopes WHERE delivered_at IS NOT NULL AND delivered_at < ?1");
  if (!purge) return std::unexpected(purge.error());
  purge->bind(1, before_ms);
  if (auto r = purge->step(); !r) return std::unexpected(r.error());
  return m_db->changes();
}

}  // namespace vorn::relay_server
