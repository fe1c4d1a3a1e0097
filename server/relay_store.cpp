/*
 * Opens the relay's store by location and keeps a PostgreSQL store usable through server outages.
 * open passes any location that is_postgres_location rejects to SqliteStore. Otherwise it
 * connects, runs PostgresStore's migrate, and wraps the connection in PostgresRelayStore. That
 * wrapper owns the pq::Connection and a PostgresStore built on it, and sends every store operation
 * through call(). While the connection is down, call() either fails at once or makes at most one
 * reconnect attempt per second before doing the work.
 */
#include "server/relay_store.hpp"

#include <chrono>

#include "pq/connection.hpp"
#include "server/postgres_store.hpp"
#include "server/sqlite_store.hpp"

namespace vorn::relay_server {
namespace {

using Clock = std::chrono::steady_clock;

/// The PostgreSQL store on a connection of its own, made again when the server comes back.
class PostgresRelayStore final : public RelayStore {
 public:
  // m_store is built from m_conn after m_conn has taken the moved connection. The declaration
  // order, m_conn before m_store, is what guarantees this.
  PostgresRelayStore(pq::Connection conn, std::string location)
      : m_conn(std::move(conn)), m_store(m_conn), m_location(std::move(location)) {}

  // The flag is not used: every group opened here is a SelfCommittingGroup.
  std::expected<std::unique_ptr<StoreGroup>, std::string> begin_group(bool) override {
    return std::make_unique<SelfCommittingGroup>();
  }
  std::expected<PushResult, std::string> push(const Envelope& envelope, std::int64_t now_ms,
                                              MailboxQuota quota) override {
    // Each store operation runs inside call, so during an outage it returns an error instead of
    // working on a dead connection.
    return call([&] { return m_store.push(envelope, now_ms, quota); });
  }
  std::expected<std::int64_t, std::string> poll_mark(std::span<const std::uint8_t> recipient,
                                                     std::uint64_t poll_timestamp,
                                                     std::size_t per_identity) override {
    return call([&] { return m_store.poll_mark(recipient, poll_timestamp, per_identity); });
  }
  std::expected<std::vector<StoredEnvelope>, std::string> pending(
      std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
      const Admit& admit) override {
    return call([&] { return m_store.pending(recipient, up_to_id, limit, admit); });
  }
  std::expected<void, std::string> see_device(std::span<const std::uint8_t> recipient,
                                              std::span<const std::uint8_t> device,
                                              std::int64_t now_ms) override {
    return call([&] { return m_store.see_device(recipient, device, now_ms); });
  }
  std::expected<std::vector<StoredEnvelope>, std::string> pending_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::size_t limit, const Admit& admit) override {
    return call([&] { return m_store.pending_for_device(recipient, device, limit, admit); });
  }
  std::expected<AckResult, std::string> acknowledge_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms) override {
    return call([&] {
      return m_store.acknowledge_for_device(recipient, device, keys, live_since_ms, now_ms);
    });
  }
  std::expected<std::int64_t, std::string> settle_devices(std::int64_t live_since_ms,
                                                          std::int64_t now_ms) override {
    return call([&] { return m_store.settle_devices(live_since_ms, now_ms); });
  }
  std::expected<AckResult, std::string> acknowledge(std::span<const std::uint8_t> recipient,
                                                    std::uint64_t poll_timestamp,
                                                    std::span<const std::int64_t> ids,
                                                    std::int64_t now_ms) override {
    return call([&] { return m_store.acknowledge(recipient, poll_timestamp, ids, now_ms); });
  }
  std::expected<void, std::string> purge_poll_marks(std::int64_t before_ms) override {
    return call([&] { return m_store.purge_poll_marks(before_ms); });
  }
  std::expected<std::int64_t, std::string> expire_waiting(std::int64_t before_ms,
                                                          std::int64_t now_ms) override {
    return call([&] { return m_store.expire_waiting(before_ms, now_ms); });
  }
  std::expected<std::int64_t, std::string> purge_delivered(std::int64_t before_ms) override {
    return call([&] { return m_store.purge_delivered(before_ms); });
  }
  std::expected<std::int64_t, std::string> balance(std::string_view address) override {
    return call([&] { return m_store.balance(address); });
  }
  std::expected<FaucetOutcome, std::string> faucet(std::string_view address, std::int64_t amount,
                                                   FaucetCaps caps, std::string_view peer,
                                                   std::int64_t now_ms) override {
    return call([&] { return m_store.faucet(address, amount, caps, peer, now_ms); });
  }
  std::expected<TransferOutcome, std::string> transfer(const Transfer& transfer,
                                                       std::int64_t now_ms) override {
    return call([&] { return m_store.transfer(transfer, now_ms); });
  }
  std::expected<std::int64_t, std::string> purge_grants(std::int64_t now_ms) override {
    return call([&] { return m_store.purge_grants(now_ms); });
  }
  // Reports the connection's state without trying to reconnect; only a store operation going
  // through call does that.
  [[nodiscard]] bool reachable() const override { return m_conn.alive(); }
  // Returns the location given to open, so processes opened on the same URI report the same shared
  // location.
  [[nodiscard]] std::string shared_location() const override { return m_location; }

 private:
  // While the server is away every call fails at once, and a new connection is tried at most
  // once a second, so that requests are refused quickly rather than queued behind connects.
  template <class Work>
  auto call(Work work) -> decltype(work()) {
    // A live connection goes straight to the work, with no clock read.
    if (!m_conn.alive()) {
      const auto now = Clock::now();
      // Within a second of the last attempt, the call fails at once. With an attempt at t = 0 s, a
      // call at t = 0.4 s gets this error and a call at t = 1.2 s tries again.
      if (now < m_next_attempt)
        return std::unexpected(m_conn.error_text("the database server cannot be reached"));
      // The next attempt time is set before reconnecting, so a reconnect that fails still holds
      // off the following attempt for a full second.
      m_next_attempt = now + std::chrono::seconds(1);
      // A failed reconnect returns its own error; a successful one falls through, and the work
      // runs on the restored connection.
      if (auto back = m_conn.reconnect(); !back) return std::unexpected(back.error());
    }
    return work();
  }

  pq::Connection m_conn;
  PostgresStore m_store;
  std::string m_location;
  // Starts at the clock's epoch, so the first call after the connection drops tries to reconnect
  // at once.
  Clock::time_point m_next_attempt{};
};

}  // namespace

std::expected<std::unique_ptr<RelayStore>, std::string> RelayStore::open(
    const std::string& location) {
  // Any location that is not a PostgreSQL location, ":memory:" included, is taken as a SQLite
  // path.
  if (!is_postgres_location(location)) {
    auto store = SqliteStore::open(location);
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<RelayStore>(std::move(*store));
  }
  // The 3 s connect timeout bounds how long open waits on a server that does not answer.
  auto conn = pq::Connection::open(
      location,
      {.name = "Relay database", .application_name = "vorn-relay", .connect_timeout_s = 3});
  if (!conn) return std::unexpected(conn.error());
  // Tables are created or upgraded through a temporary PostgresStore before wrapping, so a failed
  // migration returns its error and no store.
  if (auto r = PostgresStore(*conn).migrate(); !r) return std::unexpected(r.error());
  // The connection is moved into the wrapper, and the location is kept so shared_location can
  // report it.
  return std::unique_ptr<RelayStore>(
      std::make_unique<PostgresRelayStore>(std::move(*conn), location));
}

}  // namespace vorn::relay_server
