/*
 * Keeps a relay's state in PostgreSQL: envelopes waiting for their recipients, each recipient's
 * mailbox usage against a quota, the marks and acknowledgements of the two delivery paths, and a
 * ledger of balances, faucet grants and signed transfers. `migrate` creates or upgrades the tables
 * and must succeed before any other method runs. Most writes go through `pq::with_retry` on the
 * one connection `m_conn`, as read-committed transactions ordered by row locks or as serializable
 * ones, and run again up to `attempts` times. On the poll path a caller fixes a high-water id with
 * `poll_mark`, reads up to it with `pending` and confirms with `acknowledge`; on the device path
 * it calls `see_device`, `pending_for_device` and `acknowledge_for_device`. `push` adds to
 * `mailbox_usage` and every path that empties an envelope takes the same bytes back, while the
 * upkeep methods expire, settle and purge old rows in bounded batches.
 */
#include "server/postgres_store.hpp"

#include <bit>
#include <limits>

#include <nlohmann/json.hpp>

#include "pq/transaction.hpp"

namespace vorn::relay_server {
namespace {

using pq::Connection;
using pq::Isolation;
using pq::Param;

// Each call is run again when another process's transaction made it fail to serialise or
// deadlock; more than a few times in a row means something else is wrong.
constexpr int attempts = 5;

// An envelope is emptied, not deleted, once delivered or expired: its content columns go NULL and
// `delivered_at` is set, while sender and message_id stay so that UNIQUE(sender, message_id) still
// catches a resend until `purge_delivered` deletes the row. The three partial indexes serve the
// three scans: waiting mail by recipient in id order, waiting mail by arrival for expiry, and
// delivered rows by time for purging.
constexpr std::string_view schema_v1 = R"sql(
    CREATE TABLE envelopes(
        id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
        recipient bytea,
        sender bytea NOT NULL,
        message_id text NOT NULL,
        ciphertext bytea,
        nonce bytea,
        timestamp bigint,
        signature bytea,
        received_at bigint NOT NULL,
        delivered_at bigint,
        UNIQUE(sender, message_id));
    CREATE INDEX envelopes_waiting ON envelopes(recipient, id) WHERE delivered_at IS NULL;
    CREATE INDEX envelopes_arrival ON envelopes(received_at) WHERE delivered_at IS NULL;
    CREATE INDEX envelopes_delivered ON envelopes(delivered_at) WHERE delivered_at IS NOT NULL;
    CREATE TABLE poll_acks(recipient bytea PRIMARY KEY, last_timestamp bigint NOT NULL);
    CREATE TABLE poll_marks(
        recipient bytea NOT NULL,
        timestamp bigint NOT NULL,
        high_water bigint NOT NULL,
        PRIMARY KEY(recipient, timestamp));
    CREATE INDEX poll_marks_by_time ON poll_marks(timestamp);
    CREATE TABLE poll_floor(recipient bytea PRIMARY KEY, timestamp bigint NOT NULL);
    CREATE TABLE mailbox_usage(recipient bytea PRIMARY KEY, bytes bigint NOT NULL);
    CREATE TABLE balances(address text PRIMARY KEY, balance bigint NOT NULL CHECK(balance >= 0));
    CREATE TABLE faucet_grants(address text NOT NULL, granted_at bigint NOT NULL, amount bigint NOT NULL);
    CREATE INDEX faucet_grants_by_address ON faucet_grants(address, granted_at);
    CREATE INDEX faucet_grants_by_time ON faucet_grants(granted_at);
    CREATE TABLE faucet_peer_grants(peer text NOT NULL, granted_at bigint NOT NULL, amount bigint NOT NULL);
    CREATE INDEX faucet_peer_grants_by_peer ON faucet_peer_grants(peer, granted_at);
    CREATE INDEX faucet_peer_grants_by_time ON faucet_peer_grants(granted_at);
    CREATE TABLE transfers(
        sender text NOT NULL,
        nonce bigint NOT NULL,
        recipient text NOT NULL,
        amount bigint NOT NULL,
        applied_at bigint NOT NULL,
        PRIMARY KEY(sender, nonce));
)sql";

// Version-2 delivery: the devices of each recipient and what each has acknowledged. An
// acknowledgement goes with its envelope's row when that is purged.
constexpr std::string_view schema_v2 = R"sql(
    CREATE TABLE devices(
        recipient bytea NOT NULL,
        device bytea NOT NULL,
        last_seen bigint NOT NULL,
        PRIMARY KEY(recipient, device));
    CREATE INDEX devices_by_time ON devices(last_seen);
    CREATE TABLE device_acks(
        envelope_id bigint NOT NULL REFERENCES envelopes(id) ON DELETE CASCADE,
        device bytea NOT NULL,
        PRIMARY KEY(envelope_id, device));
)sql";

// Transfers without an expiry refused for want of funds, remembered so that a copy sent again
// once the funds are there is refused too (see Ledger::transfer).
constexpr std::string_view schema_v3 = R"sql(
    CREATE TABLE refused_transfers(
        sender text NOT NULL,
        nonce bigint NOT NULL,
        recipient text NOT NULL,
        amount bigint NOT NULL,
        refused_at bigint NOT NULL,
        PRIMARY KEY(sender, nonce, recipient, amount));
    CREATE INDEX refused_transfers_by_time ON refused_transfers(refused_at);
)sql";

// Poll marks and removals of delivered envelopes are the light writes (as on SQLite): their commit
// does not wait for the server's disk. They survive any relay process, and a crash of the database
// server loses at most the last few, after which the same envelopes are handed out again.
constexpr std::string_view light_commit = "SET LOCAL synchronous_commit TO off";

// Any fixed number: it names the lock that makes starting processes migrate one at a time.
constexpr std::int64_t migration_lock = 0x766f726e72656c;

// Lower-case hex with two digits per byte, high nibble first; for example {0x0a, 0xff} gives
// "0aff", and an empty span gives "". The result is the notify payload and the JSON form of a
// sender that SQL turns back into bytes with decode(..., 'hex').
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Writes PostgreSQL array text that a query casts with ::bigint[]; an empty span gives "{}", which
// matches no row.
std::string id_array(std::span<const std::int64_t> ids) {
  std::string out = "{";
  // The comma depends on whether anything follows the opening brace: for {3, 7} the first id meets
  // size 1 and gives "{3", the second gives "{3,7".
  for (const auto id : ids) out += (out.size() > 1 ? "," : "") + std::to_string(id);
  return out + "}";
}

// Columns: id, recipient, sender, ciphertext, nonce, timestamp, message_id, signature, then the
// sizes of ciphertext and message id, which `admit` sees before the row is copied out.
constexpr std::string_view envelope_columns =
    "id, recipient, sender, ciphertext, nonce, timestamp, message_id, signature, "
    "length(ciphertext), octet_length(message_id)";

// Converts rows selected with `envelope_columns`, by column position, into envelopes in the order
// the query returned them. The first row that `admit` refuses ends the loop, so the result is
// always a leading run of the rows and never skips one to take a later one.
std::vector<StoredEnvelope> read_envelopes(const pq::Result& rows, const Admit& admit) {
  std::vector<StoredEnvelope> out;
  for (int i = 0; i < rows.rows(); ++i) {
    // An empty `admit` takes every row. Otherwise it sees the sizes from columns 8 and 9 before
    // anything is copied, and a NULL size counts as 0.
    if (admit && !admit(static_cast<std::size_t>(rows.integer(i, 8).value_or(0)),
                        static_cast<std::size_t>(rows.integer(i, 9).value_or(0))))
      break;
    StoredEnvelope stored;
    stored.id = rows.integer(i, 0).value_or(0);
    stored.envelope.to = rows.bytes(i, 1);
    stored.envelope.from = rows.bytes(i, 2);
    stored.envelope.ciphertext = rows.bytes(i, 3);
    stored.envelope.nonce = rows.bytes(i, 4);
    // The reverse of the bit_cast in `push`: a timestamp above the signed maximum is stored as a
    // negative bigint and comes back unchanged.
    stored.envelope.timestamp = std::bit_cast<std::uint64_t>(rows.integer(i, 5).value_or(0));
    stored.envelope.message_id = rows.text(i, 6);
    stored.envelope.signature = rows.bytes(i, 7);
    out.push_back(std::move(stored));
  }
  return out;
}

// Holds only for a non-negative `amount`, which both callers ensure by refusing amounts of 0 or
// less first; then max - amount cannot overflow. For example, a balance of max - 5 with an amount
// of 6 gives true.
bool would_overflow(std::int64_t balance, std::int64_t amount) {
  return balance > std::numeric_limits<std::int64_t>::max() - amount;
}

// Returns the first column of the first row. No row and a NULL value both give 0.
std::expected<std::int64_t, std::string> one_number(Connection& conn, std::string_view sql,
                                                    std::initializer_list<Param> params) {
  auto r = conn.query(sql, params);
  if (!r) return std::unexpected(r.error());
  // The 0 for no rows is what makes an address without a balance row read as a balance of 0.
  return r->rows() > 0 ? r->integer(0, 0).value_or(0) : 0;
}

// An address never credited has no row, so its balance reads as 0.
std::expected<std::int64_t, std::string> read_balance(Connection& conn, std::string_view address) {
  return one_number(conn, "SELECT balance FROM balances WHERE address = $1", {address});
}

// Inserts the row or replaces its balance. The CHECK(balance >= 0) on the table makes the
// statement fail on a negative value.
std::expected<void, std::string> write_balance(Connection& conn, std::string_view address,
                                               std::int64_t balance) {
  auto r = conn.query(R"sql(
      INSERT INTO balances(address, balance) VALUES($1, $2)
      ON CONFLICT(address) DO UPDATE SET balance = excluded.balance)sql",
                      {address, balance});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

bool is_postgres_location(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

// Brings the schema up to `postgres_schema_version` in one transaction and fails when the database
// is already newer than this code. `relay_schema` keeps a single row with the version, and a fresh
// database, whose table is empty, reads as version 0. For example, at version 1 the v2 and v3
// steps run and the row is rewritten; at the current version nothing changes.
std::expected<void, std::string> PostgresStore::migrate() {
  return pq::with_retry(
      *m_conn, Isolation::read_committed, attempts,
      [&](Connection& conn) -> std::expected<void, std::string> {
        // The transaction-level advisory lock is held until this transaction commits or rolls
        // back, so a second process blocks here and then reads the version the first one wrote.
        if (auto r = conn.query("SELECT pg_advisory_xact_lock($1)", {migration_lock}); !r)
          return std::unexpected(r.error());
        if (auto r = conn.execute("CREATE TABLE IF NOT EXISTS relay_schema(version int NOT NULL)");
            !r)
          return std::unexpected(r.error());
        // coalesce turns the NULL max of an empty table into 0, so a new database runs every step.
        auto version = one_number(conn, "SELECT coalesce(max(version), 0) FROM relay_schema", {});
        if (!version) return std::unexpected(version.error());
        if (*version > postgres_schema_version)
          return std::unexpected("Relay database has schema version " + std::to_string(*version) +
                                 ", newer than this relay's " +
                                 std::to_string(postgres_schema_version) + "; upgrade the relay");
        // Each version's step starts from the one before.
        if (*version < 1) {
          if (auto r = conn.execute(schema_v1); !r) return std::unexpected(r.error());
        }
        if (*version < 2) {
          if (auto r = conn.execute(schema_v2); !r) return std::unexpected(r.error());
        }
        if (*version < 3) {
          if (auto r = conn.execute(schema_v3); !r) return std::unexpected(r.error());
        }
        // Delete and insert together leave exactly one row, which the next start reads with max.
        if (*version < postgres_schema_version) {
          if (auto r = conn.execute("DELETE FROM relay_schema"); !r)
            return std::unexpected(r.error());
          if (auto r = conn.query("INSERT INTO relay_schema VALUES($1)", {postgres_schema_version});
              !r)
            return std::unexpected(r.error());
        }
        return {};
      });
}

// Stores one envelope unless its (sender, message_id) is already known or it would take the
// recipient past `quota.bytes`, and returns which of the three happened. The cost is the
// ciphertext size plus `envelope_overhead_bytes`. For example, with 9000 bytes used and a
// 10000-byte quota, a 1000-byte ciphertext is over quota whenever the overhead is above 0.
std::expected<PushResult, std::string> PostgresStore::push(const Envelope& envelope,
                                                           std::int64_t now_ms,
                                                           MailboxQuota quota) {
  const auto cost = static_cast<std::int64_t>(envelope.ciphertext.size()) + envelope_overhead_bytes;
  auto result = pq::with_retry(
      *m_conn, Isolation::read_committed, attempts,
      [&](Connection& conn) -> std::expected<PushResult, std::string> {
        // The recipient's usage row, locked: pushes to one recipient from every process pass
        // here one at a time, so none of them can slip past the quota beside another.
        auto used = one_number(conn, R"sql(
            INSERT INTO mailbox_usage(recipient, bytes) VALUES($1, 0)
            ON CONFLICT(recipient) DO UPDATE SET bytes = mailbox_usage.bytes
            RETURNING bytes)sql",
                               {envelope.to});
        // The no-op update makes an existing row lock and return its bytes, and a first push
        // creates the row with 0, so the lock is there even for a new recipient.
        if (!used) return std::unexpected(used.error());
        // The duplicate check comes before the quota check, so a resend of a stored envelope
        // reports `duplicate` even when the mailbox is full.
        auto known = conn.query("SELECT 1 FROM envelopes WHERE sender = $1 AND message_id = $2",
                                {envelope.from, envelope.message_id});
        if (!known) return std::unexpected(known.error());
        if (known->rows() > 0) return PushResult::duplicate;
        if (*used + cost > quota.bytes) return PushResult::over_quota;
        // The usage lock orders only pushes to one recipient. A push of the same sender and
        // message_id to another recipient can insert at the same time, and ON CONFLICT then leaves
        // no row, which the affected count below reports as a duplicate.
        auto inserted = conn.query(
            R"sql(
            INSERT INTO envelopes(recipient, sender, message_id, ciphertext, nonce, timestamp, signature, received_at)
            VALUES($1, $2, $3, $4, $5, $6, $7, $8)
            ON CONFLICT(sender, message_id) DO NOTHING)sql",
            {envelope.to, envelope.from, envelope.message_id, envelope.ciphertext, envelope.nonce,
             std::bit_cast<std::int64_t>(envelope.timestamp), envelope.signature, now_ms});
        if (!inserted) return std::unexpected(inserted.error());
        if (inserted->affected() != 1) return PushResult::duplicate;
        // The charge is made in the same transaction as the insert, so usage and stored rows
        // commit together or not at all.
        if (auto r = conn.query("UPDATE mailbox_usage SET bytes = bytes + $2 WHERE recipient = $1",
                                {envelope.to, cost});
            !r)
          return std::unexpected(r.error());
        return PushResult::stored;
      });
  // Announced after the commit, as a statement of its own: inside the transaction it would
  // serialise every push behind one lock. When it fails, the waiting poll's own wait ends it.
  if (result && *result == PushResult::stored)
    (void)m_conn->notify(arrival_channel, hex(envelope.to));
  return result;
}

// Returns the highest envelope id that counts for the poll with this timestamp, so that `pending`
// hands out only what had arrived by then. The same timestamp always gets the same mark, a
// timestamp at or below the recipient's floor gets 0, and at most `per_identity` marks are kept
// per recipient. The light commit means a database crash can lose a mark, and the poll then fixes
// a new one.
std::expected<std::int64_t, std::string> PostgresStore::poll_mark(
    std::span<const std::uint8_t> recipient, std::uint64_t poll_timestamp,
    std::size_t per_identity) {
  const auto stamp = std::bit_cast<std::int64_t>(poll_timestamp);
  return pq::with_retry(
      *m_conn, Isolation::read_committed, attempts,
      [&](Connection& conn) -> std::expected<std::int64_t, std::string> {
        if (auto r = conn.execute(light_commit); !r) return std::unexpected(r.error());
        // FOR UPDATE locks the floor row only when it exists. A recipient without a floor has no
        // row to lock yet.
        auto floor = conn.query("SELECT timestamp FROM poll_floor WHERE recipient = $1 FOR UPDATE",
                                {recipient});
        if (!floor) return std::unexpected(floor.error());
        auto known =
            conn.query("SELECT high_water FROM poll_marks WHERE recipient = $1 AND timestamp = $2",
                       {recipient, stamp});
        if (!known) return std::unexpected(known.error());
        // A mark already fixed is returned before the floor is checked, so a repeated poll gets
        // the same answer.
        if (known->rows() > 0) return known->integer(0, 0).value_or(0);
        // 0 is below every identity id, so a poll this old sees no envelopes through `pending`.
        if (floor->rows() > 0 && stamp <= floor->integer(0, 0).value_or(0)) return 0;
        // The identity sequence's last value, not max(id): ids of purged rows are never reused.
        // A process that fixes a mark while another's push is still uncommitted may include that
        // push's id; the push then counts as arrived before the poll.
        auto high = one_number(conn, R"sql(
            SELECT coalesce(pg_sequence_last_value(pg_get_serial_sequence('envelopes', 'id')::regclass), 0))sql",
                               {});
        if (!high) return std::unexpected(high.error());
        // If another process inserted a mark for this timestamp first, the no-op update returns
        // that one's high water, so both processes answer with the same value.
        auto mark = conn.query(R"sql(
            INSERT INTO poll_marks(recipient, timestamp, high_water) VALUES($1, $2, $3)
            ON CONFLICT(recipient, timestamp) DO UPDATE SET high_water = poll_marks.high_water
            RETURNING high_water)sql",
                               {recipient, stamp, *high});
        if (!mark) return std::unexpected(mark.error());
        // Finds the timestamp that lies `per_identity` places below the newest mark. For example,
        // with per_identity 3 and marks at 10, 20, 30 and 40 the query gives 10, the delete leaves
        // 20, 30 and 40, and the floor becomes 10. With fewer marks than that, no row comes back
        // and nothing is cut.
        auto oldest = conn.query(R"sql(
            SELECT timestamp FROM poll_marks WHERE recipient = $1
            ORDER BY timestamp DESC LIMIT 1 OFFSET $2)sql",
                                 {recipient, static_cast<std::int64_t>(per_identity)});
        if (!oldest) return std::unexpected(oldest.error());
        if (oldest->rows() > 0) {
          const auto cut = oldest->integer(0, 0).value_or(0);
          if (auto r = conn.query("DELETE FROM poll_marks WHERE recipient = $1 AND timestamp <= $2",
                                  {recipient, cut});
              !r)
            return std::unexpected(r.error());
          // greatest keeps the floor from moving back when an older cut commits after a newer one.
          if (auto r = conn.query(R"sql(
                INSERT INTO poll_floor(recipient, timestamp) VALUES($1, $2)
                ON CONFLICT(recipient) DO UPDATE SET timestamp = greatest(poll_floor.timestamp, excluded.timestamp))sql",
                                  {recipient, cut});
              !r)
            return std::unexpected(r.error());
        }
        // The value comes from the insert's RETURNING, which stays valid when a per_identity of 0
        // has just deleted the mark itself.
        return mark->integer(0, 0).value_or(0);
      });
}

// One statement outside a transaction: waiting envelopes of the recipient with ids up to
// `up_to_id`, usually a mark from `poll_mark`, oldest first, at most `limit`, then cut further by
// `admit` in `read_envelopes`.
std::expected<std::vector<StoredEnvelope>, std::string> PostgresStore::pending(
    std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
    const Admit& admit) {
  auto rows = m_conn->query("SELECT " + std::string(envelope_columns) + R"sql(
      FROM envelopes WHERE recipient = $1 AND delivered_at IS NULL AND id <= $2 ORDER BY id LIMIT $3)sql",
                            {recipient, up_to_id, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  return read_envelopes(*rows, admit);
}

// Records that a device polled, which keeps it counted by the "seen since" tests of the device
// path. For example, with last_seen 100000 and now_ms 130000 the update needs 100000 < 70000, so
// nothing is written.
std::expected<void, std::string> PostgresStore::see_device(std::span<const std::uint8_t> recipient,
                                                           std::span<const std::uint8_t> device,
                                                           std::int64_t now_ms) {
  // A device polling every few seconds need not rewrite (nor lock) its row each time: a minute's
  // precision is plenty against a retention counted in days.
  auto seen = m_conn->query(R"sql(
      WITH touched AS (
          UPDATE devices SET last_seen = $3::bigint
          WHERE recipient = $1 AND device = $2 AND last_seen < $3::bigint - 60000 RETURNING 1)
      INSERT INTO devices(recipient, device, last_seen)
      SELECT $1, $2, $3::bigint WHERE NOT EXISTS (SELECT 1 FROM devices WHERE recipient = $1 AND device = $2)
      ON CONFLICT(recipient, device) DO NOTHING)sql",
                            {recipient, device, now_ms});
  // A device's first visit takes the insert. A concurrent first visit from another process ends in
  // ON CONFLICT and leaves one row.
  if (!seen) return std::unexpected(seen.error());
  return {};
}

// Unlike `pending`, uses no poll mark: every waiting envelope that this device has not
// acknowledged, oldest first, at most `limit`, then cut by `admit`.
std::expected<std::vector<StoredEnvelope>, std::string> PostgresStore::pending_for_device(
    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
    std::size_t limit, const Admit& admit) {
  auto rows = m_conn->query("SELECT " + std::string(envelope_columns) + R"sql(
      FROM envelopes e WHERE recipient = $1 AND delivered_at IS NULL
      AND NOT EXISTS (SELECT 1 FROM device_acks a WHERE a.envelope_id = e.id AND a.device = $2)
      ORDER BY id LIMIT $3)sql",
                            {recipient, device, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  return read_envelopes(*rows, admit);
}

// Records that `device` holds the listed envelopes, identified by sender and message id, and
// empties each one that every live device of the recipient now holds. A device counts as live when
// it was seen at or after `live_since_ms`. For example, with live devices A and B, an
// acknowledgement from A alone leaves an envelope waiting, and B's acknowledgement later empties
// it; if B was last seen before `live_since_ms`, A's alone is enough.
std::expected<AckResult, std::string> PostgresStore::acknowledge_for_device(
    std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
    std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms) {
  // The keys travel as one JSON parameter: a text the server reads as data, never as SQL.
  auto listed = nlohmann::json::array();
  for (const auto& key : keys)
    if (key.message_id.find('\0') == std::string::npos)  // never stored, so never matched
      listed.push_back({hex(key.from), key.message_id});
  // Nothing to match, so no transaction is started and the result is accepted with nothing
  // removed.
  if (listed.empty()) return AckResult{.accepted = true, .removed = 0};
  // With error_handler_t::replace, dump substitutes invalid UTF-8 in a message id instead of
  // throwing.
  const auto key_list = listed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return pq::with_retry(
      *m_conn, Isolation::read_committed, attempts,
      [&](Connection& conn) -> std::expected<AckResult, std::string> {
        if (auto r = conn.execute(light_commit); !r) return std::unexpected(r.error());
        // Locked in id order, so that two acknowledgements of overlapping envelopes wait for each
        // other rather than deadlock, and the later one sees the earlier one's rows.
        auto locked = conn.query(R"sql(
            SELECT e.id FROM envelopes e
            JOIN (SELECT decode(k->>0, 'hex') AS sender, k->>1 AS message_id
                  FROM json_array_elements($2::json) k) keys
              ON e.sender = keys.sender AND e.message_id = keys.message_id
            WHERE e.recipient = $1 AND e.delivered_at IS NULL
            ORDER BY e.id FOR UPDATE OF e)sql",
                                 {recipient, key_list});
        if (!locked) return std::unexpected(locked.error());
        // When no key matches a waiting envelope of this recipient, no acknowledgement is written.
        if (locked->rows() == 0) return AckResult{.accepted = true, .removed = 0};
        std::vector<std::int64_t> ids;
        for (int i = 0; i < locked->rows(); ++i) ids.push_back(locked->integer(i, 0).value_or(0));
        const auto id_list = id_array(ids);
        // ON CONFLICT makes a repeated acknowledgement from the same device change nothing.
        if (auto r = conn.query(R"sql(
                INSERT INTO device_acks(envelope_id, device) SELECT unnest($1::bigint[]), $2
                ON CONFLICT DO NOTHING)sql",
                                {id_list, device});
            !r)
          return std::unexpected(r.error());
        // Each envelope that no device of the recipient seen since `live_since_ms` still lacks.
        auto emptied = conn.query(R"sql(
            WITH kept AS (
                SELECT e.id, length(e.ciphertext) + 512 AS bytes FROM envelopes e
                WHERE e.id = ANY($2::bigint[]) AND e.recipient = $1 AND e.delivered_at IS NULL
                AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.recipient = $1 AND d.last_seen >= $3
                    AND NOT EXISTS (SELECT 1 FROM device_acks a
                                    WHERE a.envelope_id = e.id AND a.device = d.device))),
            emptied AS (
                UPDATE envelopes e SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL,
                    signature = NULL, delivered_at = $4
                FROM kept WHERE e.id = kept.id RETURNING kept.bytes),
            forgotten AS (DELETE FROM device_acks a USING kept WHERE a.envelope_id = kept.id)
            SELECT count(*), coalesce(sum(bytes), 0) FROM emptied)sql",
                                  {recipient, id_list, live_since_ms, now_ms});
        if (!emptied) return std::unexpected(emptied.error());
        AckResult result{.accepted = true, .removed = emptied->integer(0, 0).value_or(0)};
        // The usage update runs only when something was freed. greatest keeps the counter from
        // going below 0.
        if (const auto freed = emptied->integer(0, 1).value_or(0); freed > 0)
          if (auto r = conn.query(
                  "UPDATE mailbox_usage SET bytes = greatest(bytes - $2, 0) WHERE recipient = $1",
                  {recipient, freed});
              !r)
            return std::unexpected(r.error());
        return result;
      });
}

// Empties, in batches of at most `upkeep_batch_rows`, the envelopes that some device acknowledged
// and that no device seen since `live_since_ms` still lacks, so mail is settled when the devices
// still missing it stop polling. It returns how many were emptied and gives each recipient back
// its bytes. Envelopes with no acknowledgement at all are not touched here, and `expire_waiting`
// handles them.
std::expected<std::int64_t, std::string> PostgresStore::settle_devices(std::int64_t live_since_ms,
                                                                       std::int64_t now_ms) {
  return pq::with_retry(
      *m_conn, Isolation::read_committed, attempts,
      [&](Connection& conn) -> std::expected<std::int64_t, std::string> {
        if (auto r = conn.execute(light_commit); !r) return std::unexpected(r.error());
        // Rows another process is acknowledging right now are left to it.
        auto settled = conn.query(R"sql(
            WITH batch AS (
                SELECT e.id, e.recipient, length(e.ciphertext) + 512 AS bytes FROM envelopes e
                WHERE e.delivered_at IS NULL
                AND e.id IN (SELECT envelope_id FROM device_acks)
                AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.recipient = e.recipient AND d.last_seen >= $1
                    AND NOT EXISTS (SELECT 1 FROM device_acks a
                                    WHERE a.envelope_id = e.id AND a.device = d.device))
                ORDER BY e.id LIMIT $3 FOR UPDATE OF e SKIP LOCKED),
            emptied AS (
                UPDATE envelopes e SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL,
                    signature = NULL, delivered_at = $2
                FROM batch WHERE e.id = batch.id RETURNING batch.recipient, batch.bytes),
            forgotten AS (DELETE FROM device_acks a USING batch WHERE a.envelope_id = batch.id),
            freed AS (SELECT recipient, sum(bytes) AS bytes FROM emptied GROUP BY recipient),
            charged AS (
                UPDATE mailbox_usage u SET bytes = greatest(u.bytes - freed.bytes, 0)
                FROM freed WHERE u.recipient = freed.recipient RETURNING 1)
            SELECT count(*) FROM emptied)sql",
                                  {live_since_ms, now_ms, upkeep_batch_rows});
        if (!settled) return std::unexpected(settled.error());
        // The devices deleted here are the ones the test above already ignores for being seen
        // before `live_since_ms`.
        if (auto r = conn.query("DELETE FROM devices WHERE last_seen < $1", {live_since_ms}); !r)
          return std::unexpected(r.error());
        return settled->integer(0, 0).value_or(0);
      });
}

// The poll path's confirmation: empties the listed envelopes of `recipient` only when
// `poll_timestamp` is newer than the last poll confirmed for it. An older or repeated timestamp
// returns a default AckResult without touching any envelope. Ids that are not waiting envelopes of
// this recipient are skipped.
std::expected<AckResult, std::string> PostgresStore::acknowledge(
    std::span<const std::uint8_t> recipient, std::uint64_t poll_timestamp,
    std::span<const std::int64_t> ids, std::int64_t now_ms) {
  const auto stamp = std::bit_cast<std::int64_t>(poll_timestamp);
  return pq::with_retry(
      *m_conn, Isolation::read_committed, attempts,
      [&](Connection& conn) -> std::expected<AckResult, std::string> {
        if (auto r = conn.execute(light_commit); !r) return std::unexpected(r.error());
        // The recipient's row, locked, so that two processes confirming polls for one
        // identity decide one after the other which poll is the newest.
        auto last = conn.query(R"sql(
            INSERT INTO poll_acks(recipient, last_timestamp) VALUES($1, $2)
            ON CONFLICT(recipient) DO UPDATE SET last_timestamp = poll_acks.last_timestamp
            RETURNING last_timestamp, xmax = 0)sql",
                               {recipient, stamp});
        if (!last) return std::unexpected(last.error());
        // In PostgreSQL, xmax = 0 in RETURNING is true for a row just inserted rather than taken
        // by the conflict update. A first confirmation has already stored its timestamp and needs
        // no comparison.
        const bool first = last->boolean(0, 1);
        if (!first) {
          // The comparison is made on the unsigned values, so it follows the order of the
          // timestamps as sent and not of their signed bigint form. For example, a confirmation
          // with the same timestamp as the last one is turned away.
          if (poll_timestamp <= std::bit_cast<std::uint64_t>(last->integer(0, 0).value_or(0)))
            return AckResult{};
          if (auto r = conn.query("UPDATE poll_acks SET last_timestamp = $2 WHERE recipient = $1",
                                  {recipient, stamp});
              !r)
            return std::unexpected(r.error());
        }
        // FOR UPDATE locks the matched rows, so that a concurrent device acknowledgement or expiry
        // cannot empty them at the same time and release their bytes twice.
        auto emptied = conn.query(R"sql(
            WITH delivered AS (
                SELECT id, length(ciphertext) + 512 AS bytes FROM envelopes
                WHERE id = ANY($2::bigint[]) AND recipient = $1 AND delivered_at IS NULL FOR UPDATE),
            emptied AS (
                UPDATE envelopes e SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL,
                    signature = NULL, delivered_at = $3
                FROM delivered WHERE e.id = delivered.id RETURNING delivered.bytes)
            SELECT count(*), coalesce(sum(bytes), 0) FROM emptied)sql",
                                  {recipient, id_array(ids), now_ms});
        if (!emptied) return std::unexpected(emptied.error());
        AckResult result{.accepted = true, .removed = emptied->integer(0, 0).value_or(0)};
        if (const auto freed = emptied->integer(0, 1).value_or(0); freed > 0)
          if (auto r = conn.query(
                  "UPDATE mailbox_usage SET bytes = greatest(bytes - $2, 0) WHERE recipient = $1",
                  {recipient, freed});
              !r)
            return std::unexpected(r.error());
        return result;
      });
}

// Deletes marks and floors whose poll timestamp is below `before_ms`, so a recipient that stops
// polling leaves no rows behind. These two statements run without `with_retry`.
std::expected<void, std::string> PostgresStore::purge_poll_marks(std::int64_t before_ms) {
  for (const char* sql : {"DELETE FROM poll_marks WHERE timestamp < $1",
                          "DELETE FROM poll_floor WHERE timestamp < $1"})
    if (auto r = m_conn->query(sql, {before_ms}); !r) return std::unexpected(r.error());
  return {};
}

// Empties waiting envelopes received before `before_ms`, oldest first, in batches of at most
// `upkeep_batch_rows`, and gives the bytes back to each recipient in the same statement. It
// returns how many were emptied. The rows stay, marked delivered, until `purge_delivered` removes
// them.
std::expected<std::int64_t, std::string> PostgresStore::expire_waiting(std::int64_t before_ms,
                                                                       std::int64_t now_ms) {
  return pq::with_retry(*m_conn, Isolation::read_committed, attempts,
                        [&](Connection& conn) -> std::expected<std::int64_t, std::string> {
                          // Rows another process is delivering or expiring right now are left to
                          // it.
                          auto expired = conn.query(R"sql(
            WITH batch AS (
                SELECT id, recipient, length(ciphertext) + 512 AS bytes FROM envelopes
                WHERE delivered_at IS NULL AND received_at < $1
                ORDER BY received_at LIMIT $3 FOR UPDATE SKIP LOCKED),
            emptied AS (
                UPDATE envelopes e SET recipient = NULL, ciphertext = NULL, nonce = NULL, timestamp = NULL,
                    signature = NULL, delivered_at = $2
                FROM batch WHERE e.id = batch.id RETURNING batch.recipient, batch.bytes),
            freed AS (SELECT recipient, sum(bytes) AS bytes FROM emptied GROUP BY recipient),
            charged AS (
                UPDATE mailbox_usage u SET bytes = greatest(u.bytes - freed.bytes, 0)
                FROM freed WHERE u.recipient = freed.recipient RETURNING 1)
            SELECT count(*) FROM emptied)sql",
                                                    {before_ms, now_ms, upkeep_batch_rows});
                          if (!expired) return std::unexpected(expired.error());
                          return expired->integer(0, 0).value_or(0);
                        });
}

// Deletes at most `upkeep_batch_rows` envelopes emptied before `before_ms`. Their device
// acknowledgements go with them through ON DELETE CASCADE. Once the row is gone, the same sender
// and message id can be pushed and stored again.
std::expected<std::int64_t, std::string> PostgresStore::purge_delivered(std::int64_t before_ms) {
  auto purged = m_conn->query(R"sql(
      DELETE FROM envelopes WHERE id IN (
          SELECT id FROM envelopes WHERE delivered_at IS NOT NULL AND delivered_at < $1
          LIMIT $2 FOR UPDATE SKIP LOCKED))sql",
                              {before_ms, upkeep_batch_rows});
  if (!purged) return std::unexpected(purged.error());
  return purged->affected();
}

// An address that has never received anything reads as 0.
std::expected<std::int64_t, std::string> PostgresStore::balance(std::string_view address) {
  return read_balance(*m_conn, address);
}

// Serializable: the caps are sums over rows that other processes may be adding at the same
// moment, which no row lock covers.
std::expected<FaucetOutcome, std::string> PostgresStore::faucet(std::string_view address,
                                                                std::int64_t amount,
                                                                FaucetCaps caps,
                                                                std::string_view peer,
                                                                std::int64_t now_ms) {
  // Grants `amount` to `address` unless a cap would be passed, and reports the balance before a
  // refusal or after a grant. The per-address cap is always checked; the per-peer cap only when it
  // is positive and `peer` is given; the total cap only when it is positive. Each test is written
  // as amount > cap - granted so that no sum can overflow. For example, with caps.address 1000,
  // 800 already granted and an amount of 300, 300 > 200 refuses it.
  return pq::with_retry(
      *m_conn, Isolation::serializable, attempts,
      [&](Connection& conn) -> std::expected<FaucetOutcome, std::string> {
        auto balance = read_balance(conn, address);
        if (!balance) return std::unexpected(balance.error());
        // The balance is read first so that even this refusal carries it.
        if (amount <= 0) return FaucetOutcome{false, "Amount must be positive", *balance};
        // The window counts grants made strictly after `since`, which `purge_grants` relies on by
        // deleting those at or before it.
        const auto since = now_ms - faucet_period_ms;
        auto already = one_number(conn, R"sql(
            SELECT coalesce(sum(amount), 0) FROM faucet_grants WHERE address = $1 AND granted_at > $2)sql",
                                  {address, since});
        if (!already) return std::unexpected(already.error());
        if (amount > caps.address - *already)
          return FaucetOutcome{false,
                               "Faucet limit reached: " + std::to_string(*already) + " of " +
                                   std::to_string(caps.address) + " granted in the last 24 hours",
                               *balance};
        if (caps.peer > 0 && !peer.empty()) {
          auto by_peer = one_number(conn, R"sql(
              SELECT coalesce(sum(amount), 0) FROM faucet_peer_grants WHERE peer = $1 AND granted_at > $2)sql",
                                    {peer, since});
          if (!by_peer) return std::unexpected(by_peer.error());
          if (amount > caps.peer - *by_peer)
            return FaucetOutcome{false, "Faucet limit for this network address reached", *balance};
        }
        if (caps.total > 0) {
          auto total = one_number(
              conn, "SELECT coalesce(sum(amount), 0) FROM faucet_grants WHERE granted_at > $1",
              {since});
          if (!total) return std::unexpected(total.error());
          if (amount > caps.total - *total)
            return FaucetOutcome{false, "Faucet daily limit reached, try again tomorrow", *balance};
        }
        if (would_overflow(*balance, amount))
          return FaucetOutcome{false, "Balance would overflow", *balance};
        // A grant without a peer leaves no peer row, so it never counts against any peer cap.
        if (!peer.empty())
          if (auto r = conn.query(
                  "INSERT INTO faucet_peer_grants(peer, granted_at, amount) VALUES($1, $2, $3)",
                  {peer, now_ms, amount});
              !r)
            return std::unexpected(r.error());
        if (auto r = conn.query(
                "INSERT INTO faucet_grants(address, granted_at, amount) VALUES($1, $2, $3)",
                {address, now_ms, amount});
            !r)
          return std::unexpected(r.error());
        if (auto r = write_balance(conn, address, *balance + amount); !r)
          return std::unexpected(r.error());
        return FaucetOutcome{true, "Credited " + std::to_string(amount), *balance + amount};
      });
}

// Serializable as well: two processes applying the same signed transfer at once both find its
// nonce unused; one of them fails to serialise, runs again and finds it used.
std::expected<TransferOutcome, std::string> PostgresStore::transfer(const Transfer& transfer,
                                                                    std::int64_t now_ms) {
  // These checks need no database and run before any transaction. A transfer whose `expires_at`
  // equals now_ms has not yet expired.
  if (transfer.amount <= 0) return TransferOutcome{false, "Amount must be positive"};
  if (transfer.from == transfer.to)
    return TransferOutcome{false, "Sender and recipient are the same"};
  if (transfer.expires_at && *transfer.expires_at < static_cast<std::uint64_t>(now_ms))
    return TransferOutcome{false, "Transfer has expired"};
  const auto nonce = std::bit_cast<std::int64_t>(transfer.nonce);
  return pq::with_retry(
      *m_conn, Isolation::serializable, attempts,
      [&](Connection& conn) -> std::expected<TransferOutcome, std::string> {
        // Only a transfer without an expiry is checked against the refusals. One with an expiry is
        // kept from running forever by its deadline.
        if (!transfer.expires_at) {
          auto before = conn.query(R"sql(
              SELECT 1 FROM refused_transfers
              WHERE sender = $1 AND nonce = $2 AND recipient = $3 AND amount = $4)sql",
                                   {transfer.from, nonce, transfer.to, transfer.amount});
          if (!before) return std::unexpected(before.error());
          if (before->rows() > 0)
            return TransferOutcome{false, "Transfer refused before; sign a new one with an expiry"};
        }
        // Committed with the refusal, as on SQLite.
        const auto refuse_for_good =
            [&](std::string message) -> std::expected<TransferOutcome, std::string> {
          if (!transfer.expires_at)
            if (auto r = conn.query(R"sql(
                    INSERT INTO refused_transfers(sender, nonce, recipient, amount, refused_at)
                    VALUES($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING)sql",
                                    {transfer.from, nonce, transfer.to, transfer.amount, now_ms});
                !r)
              return std::unexpected(r.error());
          return TransferOutcome{false, std::move(message)};
        };
        auto used = conn.query("SELECT 1 FROM transfers WHERE sender = $1 AND nonce = $2",
                               {transfer.from, nonce});
        if (!used) return std::unexpected(used.error());
        // A nonce already applied is refused without being recorded: the transfers row already
        // keeps it from being used again.
        if (used->rows() > 0) return TransferOutcome{false, "Nonce already used"};
        auto from_balance = read_balance(conn, transfer.from);
        if (!from_balance) return std::unexpected(from_balance.error());
        // Only a lack of funds and an overflow at the recipient are recorded as refused for good.
        if (*from_balance < transfer.amount) return refuse_for_good("Insufficient balance");
        auto to_balance = read_balance(conn, transfer.to);
        if (!to_balance) return std::unexpected(to_balance.error());
        if (would_overflow(*to_balance, transfer.amount))
          return refuse_for_good("Recipient balance would overflow");
        if (auto r = conn.query(R"sql(
                INSERT INTO transfers(sender, nonce, recipient, amount, applied_at)
                VALUES($1, $2, $3, $4, $5))sql",
                                {transfer.from, nonce, transfer.to, transfer.amount, now_ms});
            !r)
          return std::unexpected(r.error());
        // Both balances are written from the values read in this transaction. Serializable
        // isolation makes a concurrent change to either of them fail one side, which then runs
        // again with the new values.
        if (auto r = write_balance(conn, transfer.from, *from_balance - transfer.amount); !r)
          return std::unexpected(r.error());
        if (auto r = write_balance(conn, transfer.to, *to_balance + transfer.amount); !r)
          return std::unexpected(r.error());
        return TransferOutcome{true, "Transferred " + std::to_string(transfer.amount)};
      });
}

// Deletes grants at or before now_ms - faucet_period_ms, the same cut the faucet window leaves
// out, and refusals older than `refused_retention_ms`. It returns the number of rows deleted from
// the three tables together. For example, a grant made exactly one period ago is neither counted
// nor kept.
std::expected<std::int64_t, std::string> PostgresStore::purge_grants(std::int64_t now_ms) {
  std::int64_t purged = 0;
  for (const char* sql : {"DELETE FROM faucet_grants WHERE granted_at <= $1",
                          "DELETE FROM faucet_peer_grants WHERE granted_at <= $1"}) {
    auto r = m_conn->query(sql, {now_ms - faucet_period_ms});
    if (!r) return std::unexpected(r.error());
    purged += r->affected();
  }
  auto refused = m_conn->query("DELETE FROM refused_transfers WHERE refused_at < $1",
                               {now_ms - refused_retention_ms});
  if (!refused) return std::unexpected(refused.error());
  return purged + refused->affected();
}

}  // namespace vorn::relay_server
