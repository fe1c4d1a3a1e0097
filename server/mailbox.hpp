#pragma once
// Envelopes waiting for their recipients, kept in the relay's database.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "database.hpp"
#include "envelope.hpp"

namespace vorn::relay_server {

/// An envelope with the row id that delivery refers to.
struct StoredEnvelope {
  std::int64_t id = 0;
  Envelope envelope;
};

/// What a push did: stored now, or already known (waiting or delivered).
enum class PushResult { stored, duplicate };

/// What an acknowledgement did: refused (stale poll) or how many envelopes it removed.
struct AckResult {
  bool accepted = false;
  std::int64_t removed = 0;
};

/// Envelope storage; every call commits before it returns.
class Mailbox {
 public:
  /// Works on `db`, which must outlive the mailbox.
  explicit Mailbox(Database& db) : m_db(&db) {}

  /// Creates the tables when missing.
  std::expected<void, std::string> create_schema();
  /// Stores an envelope once per (sender, message id).
  std::expected<PushResult, std::string> push(const Envelope& envelope, std::int64_t now_ms);
  /// The highest envelope id handed out so far (0 when none).
  std::expected<std::int64_t, std::string> high_water();
  /// Waiting envelopes for `recipient` with id at most `up_to_id`, oldest first, at most `limit`.
  std::expected<std::vector<StoredEnvelope>, std::string> pending(
      std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit);
  /// Removes delivered envelopes when `poll_timestamp` is newer than every earlier acknowledged
  /// poll.
  std::expected<AckResult, std::string> acknowledge(std::span<const std::uint8_t> recipient,
                                                    std::uint64_t poll_timestamp,
                                                    std::span<const std::int64_t> ids,
                                                    std::int64_t now_ms);
  /// Forgets delivered envelopes' ids delivered before `before_ms`; returns how many.
  std::expected<std::int64_t, std::string> purge_delivered(std::int64_t before_ms);

 private:
  Database* m_db;
};

}  // namespace vorn::relay_server
