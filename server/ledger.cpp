/*
 * Keeps coin balances, faucet grants and signed transfers in SQLite tables. faucet and transfer
 * each work inside one savepoint. Helpers read or upsert one balance and test an addition for
 * overflow. faucet checks the sums of grants per address, per peer and for the whole relay inside
 * a sliding 24-hour window, then records the grant and credits it. transfer checks expiry, an
 * earlier refusal, nonce reuse, funds and overflow, then records the transfer and moves the
 * amount. purge_grants drops grants that have left the window and old refusal notes.
 */
#include "server/ledger.hpp"

#include <bit>
#include <limits>

#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::relay_server {

using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// An address with no row reads as balance 0, so new addresses need no setup.
std::expected<std::int64_t, std::string> read_balance(Database& db, std::string_view address) {
  auto query = Statement::prepare(db, "SELECT balance FROM balances WHERE address = ?1");
  if (!query) return std::unexpected(query.error());
  query->bind(1, address);
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  return *row ? query->column_int(0) : 0;
}

// Inserts the row or replaces the balance of an existing address. The value written is the final
// balance, not a delta.
std::expected<void, std::string> write_balance(Database& db, std::string_view address,
                                               std::int64_t balance) {
  auto upsert = Statement::prepare(db, R"sql(
        INSERT INTO balances(address, balance) VALUES(?1, ?2)
        ON CONFLICT(address) DO UPDATE SET balance = excluded.balance)sql");
  if (!upsert) return std::unexpected(upsert.error());
  upsert->bind(1, address).bind(2, balance);
  if (auto r = upsert->step(); !r) return std::unexpected(r.error());
  return {};
}

// Callers check that amount > 0 first, so max - amount cannot itself overflow. For example, with
// amount 10, any balance above max - 10 is refused.
bool would_overflow(std::int64_t balance, std::int64_t amount) {
  return balance > std::numeric_limits<std::int64_t>::max() - amount;
}

}  // namespace

// IF NOT EXISTS lets repeated runs leave existing tables and data untouched. The CHECK keeps
// balances non-negative in the database itself. The transfers key (sender, nonce) allows each
// nonce once per sender. The refused_transfers key spans all four signed values, so a repeated
// note is a duplicate.
std::expected<void, std::string> Ledger::create_schema() {
  return m_db->execute(R"sql(
        CREATE TABLE IF NOT EXISTS balances(
            address TEXT PRIMARY KEY,
            balance INTEGER NOT NULL CHECK(balance >= 0)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS faucet_grants(
            address TEXT NOT NULL,
            granted_at INTEGER NOT NULL,
            amount INTEGER NOT NULL);
        CREATE INDEX IF NOT EXISTS faucet_grants_by_address ON faucet_grants(address, granted_at);
        CREATE TABLE IF NOT EXISTS faucet_peer_grants(
            peer TEXT NOT NULL,
            granted_at INTEGER NOT NULL,
            amount INTEGER NOT NULL);
        CREATE INDEX IF NOT EXISTS faucet_peer_grants_by_peer ON faucet_peer_grants(peer, granted_at);
        CREATE INDEX IF NOT EXISTS faucet_grants_by_time ON faucet_grants(granted_at);
        CREATE TABLE IF NOT EXISTS transfers(
            sender TEXT NOT NULL,
            nonce INTEGER NOT NULL,
            recipient TEXT NOT NULL,
            amount INTEGER NOT NULL,
            applied_at INTEGER NOT NULL,
            PRIMARY KEY(sender, nonce)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS refused_transfers(
            sender TEXT NOT NULL,
            nonce INTEGER NOT NULL,
            recipient TEXT NOT NULL,
            amount INTEGER NOT NULL,
            refused_at INTEGER NOT NULL,
            PRIMARY KEY(sender, nonce, recipient, amount)) WITHOUT ROWID;
        CREATE INDEX IF NOT EXISTS refused_transfers_by_time ON refused_transfers(refused_at);
    )sql");
}

std::expected<std::int64_t, std::string> Ledger::balance(std::string_view address) {
  return read_balance(*m_db, address);
}

std::expected<FaucetOutcome, std::string> Ledger::faucet(std::string_view address,
                                                         std::int64_t amount, std::int64_t cap,
                                                         std::int64_t now_ms) {
  // Applies only the address cap. peer and total stay 0, meaning no limit, and no peer grant is
  // recorded.
  return faucet(address, amount, FaucetCaps{.address = cap}, {}, now_ms);
}

namespace {

// With an empty key, ?1 is bound to since_ms, for queries over every grant. Otherwise ?1 is the
// key and ?2 the time. The single row holds a coalesced sum, so an empty set gives 0.
std::expected<std::int64_t, std::string> granted_since(Database& db, const char* sql,
                                                       std::string_view key,
                                                       std::int64_t since_ms) {
  auto query = Statement::prepare(db, sql);
  if (!query) return std::unexpected(query.error());
  if (key.empty())
    query->bind(1, since_ms);
  else
    query->bind(1, key).bind(2, since_ms);
  if (auto r = query->step(); !r) return std::unexpected(r.error());
  return query->column_int(0);
}

}  // namespace

std::expected<FaucetOutcome, std::string> Ledger::faucet(std::string_view address,
                                                         std::int64_t amount, FaucetCaps caps,
                                                         std::string_view peer,
                                                         std::int64_t now_ms) {
  const std::int64_t cap = caps.address;
  // The reads and writes below share this savepoint. Each refusal returns before commit is
  // reached.
  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  auto balance = read_balance(*m_db, address);
  if (!balance) return std::unexpected(balance.error());
  // A non-positive amount is refused but still reports the current balance.
  if (amount <= 0) return FaucetOutcome{false, "Amount must be positive", *balance};

  auto granted = Statement::prepare(
      *m_db,
      "SELECT coalesce(sum(amount), 0) FROM faucet_grants WHERE address = ?1 AND granted_at > ?2");
  if (!granted) return std::unexpected(granted.error());
  // Only grants strictly after now minus 24 hours count, so a grant exactly one period old no
  // longer counts. These are the grants purge_grants deletes.
  granted->bind(1, address).bind(2, now_ms - faucet_period_ms);
  if (auto r = granted->step(); !r) return std::unexpected(r.error());
  const auto already = granted->column_int(0);
  // With cap 1000 and 900 already granted, 150 > 100 is refused and 100 is granted. With cap 0,
  // every positive amount is refused, which turns the faucet off.
  if (amount > cap - already)
    return FaucetOutcome{false,
                         "Faucet limit reached: " + std::to_string(already) + " of " +
                             std::to_string(cap) + " granted in the last 24 hours",
                         *balance};
  // Keys cost nothing, so the per-address cap alone means little: the
  // requesting machine and the whole relay have daily limits too.
  const auto since = now_ms - faucet_period_ms;
  // A peer cap of 0 or an empty peer skips this check.
  if (caps.peer > 0 && !peer.empty()) {
    auto by_peer = granted_since(*m_db,
                                 "SELECT coalesce(sum(amount), 0) FROM faucet_peer_grants WHERE "
                                 "peer = ?1 AND granted_at > ?2",
                                 peer, since);
    if (!by_peer) return std::unexpected(by_peer.error());
    if (amount > caps.peer - *by_peer)
      return FaucetOutcome{false, "Faucet limit for this network address reached", *balance};
  }
  // A total of 0 means no relay-wide limit.
  if (caps.total > 0) {
    auto total = granted_since(
        *m_db, "SELECT coalesce(sum(amount), 0) FROM faucet_grants WHERE granted_at > ?1", {},
        since);
    if (!total) return std::unexpected(total.error());
    if (amount > caps.total - *total)
      return FaucetOutcome{false, "Faucet daily limit reached, try again tomorrow", *balance};
  }
  if (would_overflow(*balance, amount))
    return FaucetOutcome{false, "Balance would overflow", *balance};
  // The peer grant is recorded whenever a peer is given, even without a peer cap, so the peer's
  // sum stays complete.
  if (!peer.empty()) {
    auto record = Statement::prepare(
        *m_db, "INSERT INTO faucet_peer_grants(peer, granted_at, amount) VALUES(?1, ?2, ?3)");
    if (!record) return std::unexpected(record.error());
    record->bind(1, peer).bind(2, now_ms).bind(3, amount);
    if (auto r = record->step(); !r) return std::unexpected(r.error());
  }

  auto grant = Statement::prepare(
      *m_db, "INSERT INTO faucet_grants(address, granted_at, amount) VALUES(?1, ?2, ?3)");
  if (!grant) return std::unexpected(grant.error());
  grant->bind(1, address).bind(2, now_ms).bind(3, amount);
  if (auto r = grant->step(); !r) return std::unexpected(r.error());
  // Credits on top of the balance read at the start, within the same savepoint.
  if (auto r = write_balance(*m_db, address, *balance + amount); !r)
    return std::unexpected(r.error());
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return FaucetOutcome{true, "Credited " + std::to_string(amount), *balance + amount};
}

std::expected<TransferOutcome, std::string> Ledger::transfer(const Transfer& transfer,
                                                             std::int64_t now_ms) {
  // These checks need no database and run before any savepoint is opened.
  if (transfer.amount <= 0) return TransferOutcome{false, "Amount must be positive"};
  if (transfer.from == transfer.to)
    return TransferOutcome{false, "Sender and recipient are the same"};
  // Expiry is inclusive: a transfer expiring at exactly now_ms still passes.
  if (transfer.expires_at && *transfer.expires_at < static_cast<std::uint64_t>(now_ms))
    return TransferOutcome{false, "Transfer has expired"};

  auto transaction = Transaction::savepoint(*m_db);
  if (!transaction) return std::unexpected(transaction.error());
  // What a transfer without an expiry signs is the whole of it: the same four
  // values are the same signed transfer, whatever its signature's bytes.
  const auto bind_signed = [&](Statement& statement) {
    // bit_cast stores the unsigned nonce as SQLite's signed 64-bit integer. 2^64-1 is stored as
    // -1, and distinct nonces stay distinct.
    statement.bind(1, transfer.from)
        .bind(2, std::bit_cast<std::int64_t>(transfer.nonce))
        .bind(3, transfer.to)
        .bind(4, transfer.amount);
  };
  // Only transfers without an expiry are looked up. Refusals of transfers with an expiry are never
  // noted, so those transfers can be retried until they expire.
  if (!transfer.expires_at) {
    auto refused = Statement::prepare(*m_db,
                                      "SELECT 1 FROM refused_transfers WHERE sender = ?1 AND "
                                      "nonce = ?2 AND recipient = ?3 AND amount = ?4");
    if (!refused) return std::unexpected(refused.error());
    bind_signed(*refused);
    auto before = refused->step();
    if (!before) return std::unexpected(before.error());
    if (*before)
      return TransferOutcome{false, "Transfer refused before; sign a new one with an expiry"};
  }
  const auto refuse_for_good =
      [&](std::string message) -> std::expected<TransferOutcome, std::string> {
    // With an expiry, the refusal returns without writing anything.
    if (transfer.expires_at) return TransferOutcome{false, std::move(message)};
    auto note = Statement::prepare(*m_db,
                                   "INSERT OR IGNORE INTO refused_transfers(sender, nonce, "
                                   "recipient, amount, refused_at) VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!note) return std::unexpected(note.error());
    bind_signed(*note);
    note->bind(5, now_ms);
    if (auto r = note->step(); !r) return std::unexpected(r.error());
    if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
    return TransferOutcome{false, std::move(message)};
  };
  // This check comes after the refusal lookup, so a transfer refused earlier reports that refusal
  // rather than a nonce error.
  auto used = Statement::prepare(*m_db, "SELECT 1 FROM transfers WHERE sender = ?1 AND nonce = ?2");
  if (!used) return std::unexpected(used.error());
  used->bind(1, transfer.from).bind(2, std::bit_cast<std::int64_t>(transfer.nonce));
  auto seen = used->step();
  if (!seen) return std::unexpected(seen.error());
  // A reused nonce is refused without a note and without committing.
  if (*seen) return TransferOutcome{false, "Nonce already used"};

  auto from_balance = read_balance(*m_db, transfer.from);
  if (!from_balance) return std::unexpected(from_balance.error());
  // Only the funds and overflow refusals are noted for good.
  if (*from_balance < transfer.amount) return refuse_for_good("Insufficient balance");
  auto to_balance = read_balance(*m_db, transfer.to);
  if (!to_balance) return std::unexpected(to_balance.error());
  if (would_overflow(*to_balance, transfer.amount))
    return refuse_for_good("Recipient balance would overflow");

  // The transfer is recorded under its (sender, nonce) key before the balances change. If the step
  // fails, the function returns before any commit.
  auto record = Statement::prepare(*m_db,
                                   "INSERT INTO transfers(sender, nonce, recipient, amount, "
                                   "applied_at) VALUES(?1, ?2, ?3, ?4, ?5)");
  if (!record) return std::unexpected(record.error());
  record->bind(1, transfer.from)
      .bind(2, std::bit_cast<std::int64_t>(transfer.nonce))
      .bind(3, transfer.to)
      .bind(4, transfer.amount)
      .bind(5, now_ms);
  if (auto r = record->step(); !r) return std::unexpected(r.error());
  // Both balances were read inside this savepoint. The sender's new balance is non-negative
  // because of the funds check above.
  if (auto r = write_balance(*m_db, transfer.from, *from_balance - transfer.amount); !r)
    return std::unexpected(r.error());
  if (auto r = write_balance(*m_db, transfer.to, *to_balance + transfer.amount); !r)
    return std::unexpected(r.error());
  if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
  return TransferOutcome{true, "Transferred " + std::to_string(transfer.amount)};
}

// Returns the number of rows removed from both grant tables and from refused_transfers. Grants at
// or before now minus one period go; these are exactly the grants faucet no longer counts.
std::expected<std::int64_t, std::string> Ledger::purge_grants(std::int64_t now_ms) {
  std::int64_t purged = 0;
  for (const char* sql : {"DELETE FROM faucet_grants WHERE granted_at <= ?1",
                          "DELETE FROM faucet_peer_grants WHERE granted_at <= ?1"}) {
    auto purge = Statement::prepare(*m_db, sql);
    if (!purge) return std::unexpected(purge.error());
    purge->bind(1, now_ms - faucet_period_ms);
    auto removed = purge->run();
    if (!removed) return std::unexpected(removed.error());
    purged += *removed;
  }
  // Refusal notes follow their own, longer retention of 30 days.
  auto refused = purge_refused(now_ms - refused_retention_ms);
  if (!refused) return std::unexpected(refused.error());
  purged += *refused;
  return purged;
}

std::expected<std::int64_t, std::string> Ledger::purge_refused(std::int64_t before_ms) {
  // The comparison is strict: a note made exactly at before_ms is kept.
  auto purge = Statement::prepare(*m_db, "DELETE FROM refused_transfers WHERE refused_at < ?1");
  if (!purge) return std::unexpected(purge.error());
  purge->bind(1, before_ms);
  return purge->run();
}

}  // namespace vorn::relay_server
