/*
 * Stores encrypted envelopes for recipients in SQLite and hands them out by two routes. The first
 * route runs by signed polls: poll_mark fixes the highest envelope id visible to a poll timestamp,
 * pending reads up to it, and acknowledge empties envelopes. Acknowledge only does so for a poll
 * timestamp newer than any acknowledged before. The second route runs per device: see_device
 * records liveness, pending_for_device and acknowledge_for_device track which devices have kept
 * each envelope, and settle_devices finishes envelopes whose live devices have all acknowledged.
 * push refuses a repeated (sender, message id) and enforces a byte quota kept in mailbox_usage.
 * Delivery or expiry subtracts from that quota or recounts it. Multi-step writes run inside a
 * savepoint and commit only after every step has succeeded.
 */
#include "server/mailbox.hpp"

#include <bit>

#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::relay_server {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

// A delivered envelope keeps its row, emptied, as proof that (sender,
// message id) was seen: a retried or replayed push of it must not reach the
// recipient a second time. Rows are purged after the retention period.
std::expected<void, std::string> Mailbox::create_schema() {
  // The partial indexes cover only waiting rows (by recipient and id, for reading) or only emptied
  // rows (by delivery time, for purging). poll_marks keeps one high-water id per recipient and
  // poll timestamp. poll_floor keeps the timestamp at or below which polls see nothing. poll_acks
  // keeps the newest acknowledged poll per recipient.
  auto created = m_db->execute(R"sql(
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
        CREATE TABLE IF NOT EXISTS poll_marks(
            recipient BLOB NOT NULL,
            timestamp INTEGER NOT NULL,
            high_water INTEGER NOT NULL,
            PRIMARY KEY(recipient, timestamp)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS poll_floor(
            recipient BLOB PRIMARY KEY,
            timestamp INTEGER NOT NULL) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS devices(
            recipient BLOB NOT NULL,
            device BLOB NOT NULL,
            last_seen INTEGER NOT NULL,
            PRIMARY KEY(recipient, device)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS device_acks(
            envelope_id INTEGER NOT NULL,
            device BLOB NOT NULL,
            PRIMARY KEY(envelope_id, device)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS mailbox_usage(
            recipient BLOB PRIMARY KEY,
            bytes INTEGER NOT NULL) WITHOUT ROWID;
    )sql");
  // The backfill is guarded by NOT EXISTS over the whole usage table, so it inserts only while
  // mailbox_usage holds no row at all. Once any recipient is counted, later starts add nothing.
  if (!created) return created;
  // A database from before the quota: count what already waits, once.
  return m_db->execute(R"sql(
        INSERT INTO mailbox_usage(recipient, bytes)
        SELECT recipient, sum(length(ciphertext) + 512) FROM envelopes
        WHERE delivered_at IS NULL AND NOT EXISTS (SELECT 1 FROM mailbox_usage)
        GROUP BY recipient
        ON CONFLICT(recipient) DO NOTHING)sql");
}

namespace {

// Adds bytes, which may be negative, to a recipient's usage, clamped at zero both when the row is
// new and when it is updated. Example: usage 300 charged -500 ends at 0, not -200.
std::expected<void, std::string> charge(Database& db, std::span<const std::uint8_t> recipient,
                                        std::int64_t bytes) {
  auto update = Statement::prepare(db, R"sql(
        INSERT INTO mailbox_usage(recipient, bytes) VALUES(?1, max(?2, 0))
        ON CONFLICT(recipient) DO UPDATE SET bytes = max(bytes + ?2, 0))sql");
  if (!update) return std::unexpected(update.error());
  update->bind(1, recipient).bind(2, bytes);
  if (auto r = update->step(); !r) return std::unexpected(r.error());
  return {};
}

// A recipient with no usage row has used 0 bytes.
std::expected<std::int64_t, std::string> usage(Database& db,
                                               std::span<const std::uint8_t> recipient) {
  auto query = Statement::prepare(db, "SELECT bytes FROM mailbox_usage WHERE recipient = ?1");
  if (!query) return std::unexpected(query.error());
  query->bind(1, recipient);
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  return *row ? query->column_int(0) : 0;
}

}  // namespace

// Every check that can refuse the envelope runs before any write. The duplicate and over-quota
// returns therefore leave nothing behind to commit.
std::expected<PushResult, std::string> Mailbox::push(const Envelope& envelope, std::int64_t now_ms,
                                                     MailboxQuota quota) {
  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  // Emptied rows still carry sender and message_id, so a delivered envelope pushed again is found
  // here and reported as a duplicate.
  auto known =
      Statement::prepare(*m_db, "SELECT 1 FROM envelopes WHERE sender = ?1 AND message_id = ?2");
  if (!known) return std::unexpected(known.error());
  known->bind(1, envelope.from).bind(2, envelope.message_id);
  auto seen = known->step();
  if (!seen) return std::unexpected(seen.error());
  if (*seen) return PushResult::duplicate;

  // Example: with 9,000 bytes used, a cost of 1,500 against a quota of 10,000 gives 10,500 and is
  // refused. A sum exactly equal to the quota is stored.
  const auto cost = static_cast<std::int64_t>(envelope.ciphertext.size()) + envelope_overhead_bytes;
  auto used = usage(*m_db, envelope.to);
  if (!used) return std::unexpected(used.error());
  if (*used + cost > quota.bytes) return PushResult::over_quota;

  // The ON CONFLICT clause is a second guard on the unique (sender, message_id) pair. A
  // conflicting insert changes no row, and the check below then reports it as a duplicate without
  // charging.
  auto insert = Statement::prepare(*m_db, R"sql(
        INSERT INTO envelopes(recipient, sender, message_id, ciphertext, nonce, timestamp, signature, received_at)
        VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
        ON CONFLICT(sender, message_id) DO NOTHING)sql");
  if (!insert) return std::unexpected(insert.error());
  // SQLite integers are signed, so the unsigned timestamp is stored bit for bit; values above
  // INT64_MAX sit in the column as negatives, and read_envelopes casts them back.
  insert->bind(1, envelope.to)
      .bind(2, envelope.from)
      .bind(3, envelope.message_id)
      .bind(4, envelope.ciphertext)
      .bind(5, envelope.nonce)
      .bind(6, std::bit_cast<std::int64_t>(envelope.timestamp))
      .bind(7, envelope.signature)
      .bind(8, now_ms);
  auto inserted = insert->run();
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted != 1) return PushResult::duplicate;
  // The charge runs in the same savepoint as the insert, so the commit makes both visible
  // together.
  if (auto r = charge(*m_db, envelope.to, cost); !r) return std::unexpected(r.error());
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return PushResult::stored;
}

// The first call for a (recipient, poll timestamp) pair records the current high-water id and
// returns it, and later calls with the same stamp return that same id. A retried poll is therefore
// bounded by the same set of envelopes, while envelopes stored afterwards wait for a newer poll.
std::expected<std::int64_t, std::string> Mailbox::poll_mark(std::span<const std::uint8_t> recipient,
                                                            std::uint64_t poll_timestamp,
                                                            std::size_t per_identity) {
  const auto stamp = std::bit_cast<std::int64_t>(poll_timestamp);
  auto known = Statement::prepare(
      *m_db, "SELECT high_water FROM poll_marks WHERE recipient = ?1 AND timestamp = ?2");
  if (!known) return std::unexpected(known.error());
  known->bind(1, recipient).bind(2, stamp);
  auto row = known->step();
  if (!row) return std::unexpected(row.error());
  // A known stamp returns before the savepoint is opened, so a repeated poll writes nothing.
  if (*row) return known->column_int(0);

  auto floor = Statement::prepare(*m_db, "SELECT timestamp FROM poll_floor WHERE recipient = ?1");
  if (!floor) return std::unexpected(floor.error());
  floor->bind(1, recipient);
  row = floor->step();
  if (!row) return std::unexpected(row.error());
  // A stamp at or below the floor returns 0, and pending with an id bound of 0 matches no
  // AUTOINCREMENT id, so such a poll sees nothing.
  if (*row && stamp <= floor->column_int(0)) return 0;

  // The mark insert and the trimming below commit together, so the floor never lags behind the
  // marks that were dropped.
  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  auto high = high_water();
  if (!high) return std::unexpected(high.error());
  auto insert = Statement::prepare(
      *m_db, "INSERT INTO poll_marks(recipient, timestamp, high_water) VALUES(?1, ?2, ?3)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, recipient).bind(2, stamp).bind(3, *high);
  if (auto r = insert->step(); !r) return std::unexpected(r.error());

  // One identity signing poll after poll must not grow the table without
  // bound: the oldest marks go, and every poll up to them sees nothing.
  auto oldest = Statement::prepare(*m_db, R"sql(
        SELECT timestamp FROM poll_marks WHERE recipient = ?1
        ORDER BY timestamp DESC LIMIT 1 OFFSET ?2)sql");
  // In newest-first order, OFFSET per_identity lands on the mark just past the newest
  // per_identity. Example: per_identity 3 with marks 10, 20, 30 and 40 gives 10; marks up to 10
  // are deleted and the floor becomes 10, leaving three marks. The max() in the upsert keeps the
  // floor from moving back.
  if (!oldest) return std::unexpected(oldest.error());
  oldest->bind(1, recipient).bind(2, static_cast<std::int64_t>(per_identity));
  row = oldest->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    const auto cut = oldest->column_int(0);
    auto drop = Statement::prepare(
        *m_db, "DELETE FROM poll_marks WHERE recipient = ?1 AND timestamp <= ?2");
    auto raise = Statement::prepare(*m_db, R"sql(
        INSERT INTO poll_floor(recipient, timestamp) VALUES(?1, ?2)
        ON CONFLICT(recipient) DO UPDATE SET timestamp = max(timestamp, excluded.timestamp))sql");
    if (!drop) return std::unexpected(drop.error());
    if (!raise) return std::unexpected(raise.error());
    drop->bind(1, recipient).bind(2, cut);
    raise->bind(1, recipient).bind(2, cut);
    if (auto r = drop->step(); !r) return std::unexpected(r.error());
    if (auto r = raise->step(); !r) return std::unexpected(r.error());
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return *high;
}

// Removes marks and floors whose stored poll timestamp is below before_ms. Each statement stands
// alone, and the first failure stops the rest.
std::expected<void, std::string> Mailbox::purge_poll_marks(std::int64_t before_ms) {
  for (const char* sql : {"DELETE FROM poll_marks WHERE timestamp < ?1",
                          "DELETE FROM poll_floor WHERE timestamp < ?1"}) {
    auto purge = Statement::prepare(*m_db, sql);
    if (!purge) return std::unexpected(purge.error());
    purge->bind(1, before_ms);
    if (auto r = purge->step(); !r) return std::unexpected(r.error());
  }
  return {};
}

// Waiting envelopes received before before_ms are emptied and stamped delivered at now_ms. They
// are not deleted, so they keep blocking replays until purge_delivered removes them.
std::expected<std::int64_t, std::string> Mailbox::expire_waiting(std::int64_t before_ms,
                                                                 std::int64_t now_ms) {
  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  auto expire = Statement::prepare(*m_db, R"sql(
        UPDATE envelopes SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL, signature = NULL,
            delivered_at = ?2
        WHERE delivered_at IS NULL AND received_at < ?1)sql");
  if (!expire) return std::unexpected(expire.error());
  expire->bind(1, before_ms).bind(2, now_ms);
  const auto expired = expire->run();
  if (!expired) return std::unexpected(expired.error());
  if (*expired > 0) {
    // Many recipients may have lost envelopes, so each usage row is recounted from its remaining
    // waiting envelopes rather than adjusted; rows that drop to zero are removed.
    if (auto r = m_db->execute(R"sql(
            UPDATE mailbox_usage SET bytes = (SELECT coalesce(sum(length(ciphertext) + 512), 0)
                FROM envelopes WHERE recipient = mailbox_usage.recipient AND delivered_at IS NULL);
            DELETE FROM mailbox_usage WHERE bytes = 0;)sql");
        !r)
      return std::unexpected(r.error());
  }
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return *expired;
}

// Before the first insert there is no sqlite_sequence row for envelopes, and the result is 0.
std::expected<std::int64_t, std::string> Mailbox::high_water() {
  // The sequence, not max(id): ids of purged rows are never reused.
  auto query =
      Statement::prepare(*m_db, "SELECT seq FROM sqlite_sequence WHERE name = 'envelopes'");
  if (!query) return std::unexpected(query.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  return *row ? query->column_int(0) : 0;
}

namespace {

// Columns: id, recipient, sender, ciphertext, nonce, timestamp, message_id,
// signature, then the sizes of ciphertext and message id, which `admit` sees
// before anything is copied.
constexpr std::string_view envelope_columns =
    "id, recipient, sender, ciphertext, nonce, timestamp, message_id, signature, "
    "length(ciphertext), length(CAST(message_id AS BLOB))";

// admit sees each row's ciphertext length and message id length in bytes before anything is
// copied. The first refusal ends the read, so the result is always a prefix of the rows in id
// order; later rows, smaller ones included, are not considered.
std::expected<std::vector<StoredEnvelope>, std::string> read_envelopes(Statement& query,
                                                                       const Admit& admit) {
  std::vector<StoredEnvelope> out;
  for (auto row : query.rows()) {
    if (!row) return std::unexpected(row.error());
    if (admit && !admit(static_cast<std::size_t>(row->column_int(8)),
                        static_cast<std::size_t>(row->column_int(9))))
      break;
    // Copies a BLOB column into owned Bytes, since the column's memory does not outlive the row.
    auto bytes = [&](int column) {
      auto blob = row->column_blob(column);
      return Bytes(blob.begin(), blob.end());
    };
    StoredEnvelope stored;
    stored.id = row->column_int(0);
    stored.envelope.to = bytes(1);
    stored.envelope.from = bytes(2);
    stored.envelope.ciphertext = bytes(3);
    stored.envelope.nonce = bytes(4);
    stored.envelope.timestamp = std::bit_cast<std::uint64_t>(row->column_int(5));
    stored.envelope.message_id = row->column_text(6);
    stored.envelope.signature = bytes(7);
    out.push_back(std::move(stored));
  }
  return out;
}

// Empties an envelope only while it is still waiting and still belongs to the given recipient. A
// change count of 1 tells the caller that this call did the emptying, so the freed bytes are
// counted exactly once.
constexpr std::string_view empty_envelope_sql = R"sql(
        UPDATE envelopes SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL, signature = NULL,
            delivered_at = ?3
        WHERE id = ?1 AND recipient = ?2 AND delivered_at IS NULL)sql";

}  // namespace

// up_to_id is the mark from poll_mark. Rows come oldest first, at most limit of them, and admit
// may cut the list shorter.
std::expected<std::vector<StoredEnvelope>, std::string> Mailbox::pending(
    std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
    const Admit& admit) {
  auto query = Statement::prepare(*m_db, "SELECT " + std::string(envelope_columns) + R"sql(
        FROM envelopes WHERE recipient = ?1 AND delivered_at IS NULL AND id <= ?2 ORDER BY id LIMIT ?3)sql");
  if (!query) return std::unexpected(query.error());
  query->bind(1, recipient).bind(2, up_to_id).bind(3, static_cast<std::int64_t>(limit));
  return read_envelopes(*query, admit);
}

// Example: with last_seen 1,000,000, a visit at 1,050,000 leaves the row as it is, and one at
// 1,060,001 updates it; the new time must exceed the old by more than 60000.
std::expected<void, std::string> Mailbox::see_device(std::span<const std::uint8_t> recipient,
                                                     std::span<const std::uint8_t> device,
                                                     std::int64_t now_ms) {
  // A device polling every few seconds need not rewrite its row each time:
  // a minute's precision is plenty against a retention counted in days.
  auto upsert = Statement::prepare(*m_db, R"sql(
        INSERT INTO devices(recipient, device, last_seen) VALUES(?1, ?2, ?3)
        ON CONFLICT(recipient, device) DO UPDATE SET last_seen = excluded.last_seen
        WHERE excluded.last_seen > last_seen + 60000)sql");
  if (!upsert) return std::unexpected(upsert.error());
  upsert->bind(1, recipient).bind(2, device).bind(3, now_ms);
  if (auto r = upsert->step(); !r) return std::unexpected(r.error());
  return {};
}

// Returns waiting envelopes this device has not acknowledged. No high-water bound applies, so
// envelopes stored since the last read appear at once.
std::expected<std::vector<StoredEnvelope>, std::string> Mailbox::pending_for_device(
    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
    std::size_t limit, const Admit& admit) {
  auto query = Statement::prepare(*m_db, "SELECT " + std::string(envelope_columns) + R"sql(
        FROM envelopes e WHERE recipient = ?1 AND delivered_at IS NULL
        AND NOT EXISTS (SELECT 1 FROM device_acks a WHERE a.envelope_id = e.id AND a.device = ?2)
        ORDER BY id LIMIT ?3)sql");
  if (!query) return std::unexpected(query.error());
  query->bind(1, recipient).bind(2, device).bind(3, static_cast<std::int64_t>(limit));
  return read_envelopes(*query, admit);
}

// For each key, finds the waiting envelope for this recipient, records this device's
// acknowledgement and checks whether any live device (last_seen at or after live_since_ms) still
// lacks one. Only when none does is the envelope emptied, its acknowledgements deleted and its
// bytes freed. Devices that are not live never hold an envelope back. Unknown keys are skipped,
// and the result is accepted even when nothing was removed.
std::expected<AckResult, std::string> Mailbox::acknowledge_for_device(
    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
    std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms) {
  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  auto find = Statement::prepare(*m_db, R"sql(
        SELECT id, length(ciphertext) FROM envelopes
        WHERE sender = ?1 AND message_id = ?2 AND recipient = ?3 AND delivered_at IS NULL)sql");
  auto note = Statement::prepare(
      *m_db, "INSERT OR IGNORE INTO device_acks(envelope_id, device) VALUES(?1, ?2)");
  // Devices of the recipient, still live, that have not kept the envelope.
  auto waiting_on = Statement::prepare(*m_db, R"sql(
        SELECT 1 FROM devices d WHERE d.recipient = ?1 AND d.last_seen >= ?2
        AND NOT EXISTS (SELECT 1 FROM device_acks a WHERE a.envelope_id = ?3 AND a.device = d.device)
        LIMIT 1)sql");
  auto empty = Statement::prepare(*m_db, std::string(empty_envelope_sql));
  auto forget = Statement::prepare(*m_db, "DELETE FROM device_acks WHERE envelope_id = ?1");
  // All statements are prepared and checked before the loop, so a preparation error returns before
  // any acknowledgement is written.
  for (auto* statement : {&find, &note, &waiting_on, &empty, &forget})
    if (!*statement) return std::unexpected(statement->error());

  AckResult result{.accepted = true};
  std::int64_t freed = 0;
  for (const auto& key : keys) {
    find->reset();
    find->bind(1, key.from).bind(2, key.message_id).bind(3, recipient);
    auto found = find->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    const auto id = find->column_int(0);
    const auto bytes = find->column_int(1) + envelope_overhead_bytes;
    // INSERT OR IGNORE makes a repeated acknowledgement by the same device harmless.
    note->reset();
    note->bind(1, id).bind(2, device);
    if (auto r = note->step(); !r) return std::unexpected(r.error());
    waiting_on->reset();
    waiting_on->bind(1, recipient).bind(2, live_since_ms).bind(3, id);
    auto others = waiting_on->step();
    if (!others) return std::unexpected(others.error());
    if (*others) continue;
    empty->reset();
    empty->bind(1, id).bind(2, recipient).bind(3, now_ms);
    auto emptied = empty->run();
    if (!emptied) return std::unexpected(emptied.error());
    // Another path may have emptied the row already; then neither the count nor the freed bytes
    // change.
    if (*emptied != 1) continue;
    forget->reset();
    forget->bind(1, id);
    if (auto r = forget->step(); !r) return std::unexpected(r.error());
    ++result.removed;
    freed += bytes;
  }
  // One negative charge for the whole batch; charge clamps the usage at zero.
  if (freed > 0)
    if (auto r = charge(*m_db, recipient, -freed); !r) return std::unexpected(r.error());
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return result;
}

// Empties envelopes that at least one device has acknowledged and that no live device of the
// recipient still lacks. These are envelopes whose last holdouts have gone stale. An envelope that
// no device has acknowledged is never emptied here, so a recipient whose devices all went quiet
// keeps it.
std::expected<std::int64_t, std::string> Mailbox::settle_devices(std::int64_t live_since_ms,
                                                                 std::int64_t now_ms) {
  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  auto settle = Statement::prepare(*m_db, R"sql(
        UPDATE envelopes SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL, signature = NULL,
            delivered_at = ?2
        WHERE delivered_at IS NULL AND id IN (SELECT envelope_id FROM device_acks)
        AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.recipient = envelopes.recipient AND d.last_seen >= ?1
            AND NOT EXISTS (SELECT 1 FROM device_acks a WHERE a.envelope_id = envelopes.id AND a.device = d.device)))sql");
  if (!settle) return std::unexpected(settle.error());
  settle->bind(1, live_since_ms).bind(2, now_ms);
  const auto removed = settle->run();
  if (!removed) return std::unexpected(removed.error());
  if (*removed > 0)
    if (auto r = m_db->execute(R"sql(
            UPDATE mailbox_usage SET bytes = (SELECT coalesce(sum(length(ciphertext) + 512), 0)
                FROM envelopes WHERE recipient = mailbox_usage.recipient AND delivered_at IS NULL);
            DELETE FROM mailbox_usage WHERE bytes = 0;)sql");
        !r)
      return std::unexpected(r.error());
  auto forget_devices = Statement::prepare(*m_db, "DELETE FROM devices WHERE last_seen < ?1");
  if (!forget_devices) return std::unexpected(forget_devices.error());
  forget_devices->bind(1, live_since_ms);
  if (auto r = forget_devices->step(); !r) return std::unexpected(r.error());
  // This runs after the settle, so acknowledgements of envelopes emptied just above are removed
  // along with those of envelopes emptied elsewhere.
  if (auto r = m_db->execute(R"sql(
          DELETE FROM device_acks WHERE envelope_id NOT IN
              (SELECT id FROM envelopes WHERE delivered_at IS NULL))sql");
      !r)
    return std::unexpected(r.error());
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return *removed;
}

// Empties the listed envelope ids for the recipient, but only for a poll timestamp strictly newer
// than the one stored in poll_acks.
std::expected<AckResult, std::string> Mailbox::acknowledge(std::span<const std::uint8_t> recipient,
                                                           std::uint64_t poll_timestamp,
                                                           std::span<const std::int64_t> ids,
                                                           std::int64_t now_ms) {
  auto transaction = Transaction::savepoint(*m_db);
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
  // Example: with 500 stored, an acknowledgement carrying 500 gets the default AckResult rather
  // than the accepted one built below, and nothing is written; 501 proceeds. The comparison is
  // unsigned, after casting the stored value back.
  if (*row && poll_timestamp <= std::bit_cast<std::uint64_t>(last->column_int(0)))
    return AckResult{};

  // The new timestamp is stored even if none of the ids match, so that poll cannot remove
  // envelopes a second time.
  auto remember = Statement::prepare(*m_db, R"sql(
        INSERT INTO poll_acks(recipient, last_timestamp) VALUES(?1, ?2)
        ON CONFLICT(recipient) DO UPDATE SET last_timestamp = excluded.last_timestamp)sql");
  if (!remember) return std::unexpected(remember.error());
  remember->bind(1, recipient).bind(2, std::bit_cast<std::int64_t>(poll_timestamp));
  if (auto r = remember->step(); !r) return std::unexpected(r.error());

  // Only an envelope that is still waiting and addressed to this recipient is found; ids belonging
  // to others are skipped silently.
  auto size = Statement::prepare(*m_db, R"sql(
        SELECT length(ciphertext) FROM envelopes WHERE id = ?1 AND recipient = ?2 AND delivered_at IS NULL)sql");
  auto empty = Statement::prepare(*m_db, std::string(empty_envelope_sql));
  if (!size) return std::unexpected(size.error());
  if (!empty) return std::unexpected(empty.error());
  AckResult result{.accepted = true};
  std::int64_t freed = 0;
  for (const auto id : ids) {
    size->reset();
    size->bind(1, id).bind(2, recipient);
    auto found = size->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    const auto bytes = size->column_int(0) + envelope_overhead_bytes;
    empty->reset();
    empty->bind(1, id).bind(2, recipient).bind(3, now_ms);
    auto emptied = empty->run();
    if (!emptied) return std::unexpected(emptied.error());
    if (*emptied == 1) {
      ++result.removed;
      freed += bytes;
    }
  }
  if (freed > 0)
    if (auto r = charge(*m_db, recipient, -freed); !r) return std::unexpected(r.error());
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return result;
}

// Deletes emptied rows delivered before before_ms. Once its row is gone, a (sender, message id)
// pair no longer counts as seen by push. Returns the number of rows deleted.
std::expected<std::int64_t, std::string> Mailbox::purge_delivered(std::int64_t before_ms) {
  auto purge = Statement::prepare(
      *m_db, "DELETE FROM envelopes WHERE delivered_at IS NOT NULL AND delivered_at < ?1");
  if (!purge) return std::unexpected(purge.error());
  purge->bind(1, before_ms);
  return purge->run();
}

}  // namespace vorn::relay_server
