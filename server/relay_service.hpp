#pragma once
// What the relay does with a checked request: the store side of every kind.
// Not thread-safe: one thread (the database thread) calls it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/answer_budget.hpp"
#include "server/protocol.hpp"
#include "server/push_rate.hpp"
#include "server/relay_store.hpp"

namespace vorn::relay_server {

/// Limits that shape the relay's answers.
struct ServiceLimits {
  std::size_t poll_batch = 100;
  std::uint64_t poll_window_ms = 5 * 60 * 1000;
  std::int64_t faucet_cap = 1000;
  std::int64_t delivered_retention_ms = 30LL * 24 * 60 * 60 * 1000;
  /// What one recipient may have waiting (ciphertext plus a fixed overhead per envelope).
  std::int64_t mailbox_quota_bytes = 64LL * 1024 * 1024;
  /// How long an undelivered envelope waits before the relay drops it.
  std::int64_t waiting_expiry_ms = 30LL * 24 * 60 * 60 * 1000;
  /// Most poll marks kept per identity within the poll window.
  std::size_t poll_marks_per_identity = 64;
  /// Most coins the faucet grants to one peer address, and to everyone, per 24 hours (0: no limit).
  std::int64_t faucet_peer_cap = 5000;
  std::int64_t faucet_daily_cap = 1000000;
  /// Disk space held back in a file beside the database, given up when the disk fills so that
  /// delivered envelopes can still be removed (0: none).
  std::int64_t disk_reserve_bytes = 32LL * 1024 * 1024;
  /// Envelope bytes one sending network may push per second (0: no limit), and at once.
  std::int64_t push_rate_bytes = 1024LL * 1024;
  std::int64_t push_burst_bytes = 16LL * 1024 * 1024;
  /// How long a device that stopped polling still holds back the removal of envelopes it has not
  /// acknowledged.
  std::int64_t device_retention_ms = 30LL * 24 * 60 * 60 * 1000;
  /// Poll answers held in memory, all together; a poll beyond it is told to come back.
  std::size_t answer_budget_bytes = 128u << 20;
};

/// Envelopes handed out by one poll, to be removed once the poller has them.
struct Delivery {
  Bytes recipient;
  std::uint64_t poll_timestamp = 0;
  std::vector<std::int64_t> ids;
};

/// The answer to one request, a refusal reason to log (empty when none), and any delivery to
/// confirm.
struct Reply {
  std::string answer;
  std::string refusal;
  std::optional<Delivery> delivery;
  /// Envelopes in the answer.
  std::size_t envelopes = 0;
  /// Bytes of the answer budget taken for this answer, to give back once it is written.
  std::size_t reserved = 0;
};

/// The answer to a request whose storage work failed; `error` goes to the log only.
Reply storage_failure(std::string error);

/// The relay's state: its store (SQLite or PostgreSQL) and the limits it applies.
class RelayService {
 public:
  /// Opens the store at `location`: a SQLite path (":memory:" for tests) or a PostgreSQL URI.
  static std::expected<std::unique_ptr<RelayService>, std::string> open(const std::string& location,
                                                                        ServiceLimits limits);

  /// Serves one checked request; `peer` names the client's network (see network_prefix).
  Reply handle(const Request& request, std::int64_t now_ms, std::string_view peer = {});
  /// Records a checked poll that will not be answered (it was replaced by a newer one), so that a
  /// replay of it later sees no more than it would have; answers "Relay busy".
  Reply note_poll(const PollEnvelopes& poll, std::int64_t now_ms);
  /// Serves a version-2 poll: records the device, applies its acknowledgements, and answers what
  /// the device has not acknowledged yet. Reading removes nothing.
  Reply poll_v2(const PollEnvelopesV2& poll, std::int64_t now_ms);
  /// Memory for answers in flight, given back by whoever writes them.
  AnswerBudget& answer_budget() { return m_answers; }
  /// Removes the envelopes of a delivery the poller received completely.
  std::expected<AckResult, std::string> acknowledge(const Delivery& delivery, std::int64_t now_ms);
  /// Forgets what no longer matters (old delivery marks, faucet grants, poll marks) and drops
  /// envelopes that waited too long.
  std::expected<void, std::string> maintain(std::int64_t now_ms);
  /// The store, for the database thread's group transactions.
  RelayStore& store() { return *m_store; }

  RelayService(std::unique_ptr<RelayStore> store, ServiceLimits limits);
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

 private:
  Reply push(const PushEnvelope& push, std::int64_t now_ms, std::string_view peer);
  void watch_disk(std::int64_t now_ms);
  bool restore_reserve();
  Reply poll(const PollEnvelopes& poll, std::int64_t now_ms);

  Admit admit_into(Reply& reply, bool& short_of_budget);

  std::unique_ptr<RelayStore> m_store;
  AnswerBudget m_answers;
  ServiceLimits m_limits;
  PushRate m_push_rate;
  std::string m_reserve_path;
  // Set once the reserve was given up: pushes are refused until it is back.
  bool m_disk_short = false;
  std::int64_t m_next_restore_ms = 0;
};

}  // namespace vorn::relay_server
