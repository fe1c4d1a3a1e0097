/*
 * Keeps the relay's mailbox and ledger on one SQLite connection. SqliteStore owns the connection
 * and hands a reference to each of its parts: SqliteGroups opens group transactions, Mailbox
 * serves the envelope calls, and Ledger serves the balance, faucet, transfer and grant calls.
 * Every RelayStore method forwards straight to one of them. Because all parts share one
 * connection, a group begun through begin_group covers whatever mailbox or ledger calls run until
 * it commits or is destroyed. Stores are built through open, which also creates both parts'
 * tables.
 */
#pragma once
// The relay's store in one SQLite file, for a relay on one machine.

#include <optional>

#include "server/relay_store.hpp"
#include "sqlite/database.hpp"

namespace vorn::relay_server {

/// Group transactions on one SQLite connection: immediate, so a writer elsewhere is waited for
/// before any job runs.
class SqliteGroups final : public GroupOpener {
 public:
  // Holds a non-owning pointer, so the connection must outlive this object; SqliteStore meets this
  // by declaring its connection first.
  explicit SqliteGroups(sqlite::Database& db) : m_db(&db) {}
  // With flush false, synchronous is set to NORMAL for the group's lifetime. It is put back to
  // FULL when the group is destroyed, or at once if the immediate transaction cannot begin.
  std::expected<std::unique_ptr<StoreGroup>, std::string> begin_group(bool flush) override;

 private:
  sqlite::Database* m_db;
};

class SqliteStore final : public RelayStore {
 public:
  /// Opens (creating) the file at `path` and its tables.
  static std::expected<std::unique_ptr<SqliteStore>, std::string> open(const std::string& path);
  // Stores an empty path when given ":memory:", so file_path reports no file for an in-memory
  // database.
  explicit SqliteStore(sqlite::Database db, std::string path);

  std::expected<std::unique_ptr<StoreGroup>, std::string> begin_group(bool flush) override {
    return m_groups.begin_group(flush);
  }
  // Each override forwards unchanged to the part that owns the tables and adds no transaction of
  // its own. A caller that needs several calls to commit together wraps them in begin_group.
  std::expected<PushResult, std::string> push(const Envelope& envelope, std::int64_t now_ms,
                                              MailboxQuota quota) override {
    return m_mailbox.push(envelope, now_ms, quota);
  }
  std::expected<std::int64_t, std::string> poll_mark(std::span<const std::uint8_t> recipient,
                                                     std::uint64_t poll_timestamp,
                                                     std::size_t per_identity) override {
    return m_mailbox.poll_mark(recipient, poll_timestamp, per_identity);
  }
  std::expected<std::vector<StoredEnvelope>, std::string> pending(
      std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
      const Admit& admit) override {
    return m_mailbox.pending(recipient, up_to_id, limit, admit);
  }
  std::expected<void, std::string> see_device(std::span<const std::uint8_t> recipient,
                                              std::span<const std::uint8_t> device,
                                              std::int64_t now_ms) override {
    return m_mailbox.see_device(recipient, device, now_ms);
  }
  std::expected<std::vector<StoredEnvelope>, std::string> pending_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::size_t limit, const Admit& admit) override {
    return m_mailbox.pending_for_device(recipient, device, limit, admit);
  }
  std::expected<AckResult, std::string> acknowledge_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms) override {
    return m_mailbox.acknowledge_for_device(recipient, device, keys, live_since_ms, now_ms);
  }
  std::expected<std::int64_t, std::string> settle_devices(std::int64_t live_since_ms,
                                                          std::int64_t now_ms) override {
    return m_mailbox.settle_devices(live_since_ms, now_ms);
  }
  std::expected<AckResult, std::string> acknowledge(std::span<const std::uint8_t> recipient,
                                                    std::uint64_t poll_timestamp,
                                                    std::span<const std::int64_t> ids,
                                                    std::int64_t now_ms) override {
    return m_mailbox.acknowledge(recipient, poll_timestamp, ids, now_ms);
  }
  std::expected<void, std::string> purge_poll_marks(std::int64_t before_ms) override {
    return m_mailbox.purge_poll_marks(before_ms);
  }
  std::expected<std::int64_t, std::string> expire_waiting(std::int64_t before_ms,
                                                          std::int64_t now_ms) override {
    return m_mailbox.expire_waiting(before_ms, now_ms);
  }
  std::expected<std::int64_t, std::string> purge_delivered(std::int64_t before_ms) override {
    return m_mailbox.purge_delivered(before_ms);
  }
  // Ledger calls run on the same connection as the mailbox, so one group can cover writes to both.
  std::expected<std::int64_t, std::string> balance(std::string_view address) override {
    return m_ledger.balance(address);
  }
  std::expected<FaucetOutcome, std::string> faucet(std::string_view address, std::int64_t amount,
                                                   FaucetCaps caps, std::string_view peer,
                                                   std::int64_t now_ms) override {
    return m_ledger.faucet(address, amount, caps, peer, now_ms);
  }
  std::expected<TransferOutcome, std::string> transfer(const Transfer& transfer,
                                                       std::int64_t now_ms) override {
    return m_ledger.transfer(transfer, now_ms);
  }
  std::expected<std::int64_t, std::string> purge_grants(std::int64_t now_ms) override {
    return m_ledger.purge_grants(now_ms);
  }
  bool take_disk_full() override { return m_db.take_disk_full(); }
  [[nodiscard]] std::string file_path() const override { return m_path; }

  /// The connection, for tests.
  sqlite::Database& database() { return m_db; }

 private:
  // Declared before the parts below, so it is constructed before they take references to it and
  // destroyed after them.
  sqlite::Database m_db;
  std::string m_path;
  SqliteGroups m_groups;
  Mailbox m_mailbox;
  Ledger m_ledger;
};

}  // namespace vorn::relay_server
