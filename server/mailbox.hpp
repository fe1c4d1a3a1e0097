#pragma once
// Envelopes waiting for their recipients, kept in the relay's database.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/envelope.hpp"
#include "sqlite/database.hpp"

namespace vorn::relay_server {

/// An envelope with the row id that delivery refers to.
struct StoredEnvelope {
  std::int64_t id = 0;
  Envelope envelope;
};

/// What a push did: stored now, or already known (waiting or delivered).
enum class PushResult { stored, duplicate, over_quota };

/// What one recipient may have waiting, in bytes; each envelope counts its ciphertext plus a fixed
/// overhead, so many tiny envelopes cannot slip under it.
struct MailboxQuota {
  std::int64_t bytes = 64LL * 1024 * 1024;
};

/// Per-envelope overhead that the quota charges on top of the ciphertext.
inline constexpr std::int64_t envelope_overhead_bytes = 512;

/// What an acknowledgement did: refused (stale poll) or how many envelopes it removed.
struct AckResult {
  bool accepted = false;
  std::int64_t removed = 0;
};

/// Decides, before an envelope's bytes are copied out of the store, whether it still fits in the
/// answer being built; reading stops at the first it refuses.
using Admit = std::function<bool(std::size_t ciphertext_bytes, std::size_t message_id_bytes)>;

/// Envelope storage; every call commits before it returns.
class Mailbox {
 public:
  /// Works on `db`, which must outlive the mailbox.
  explicit Mailbox(sqlite::Database& db) : m_db(&db) {}

  /// Creates the tables when missing.
  std::expected<void, std::string> create_schema();
  /// Stores an envelope once per (sender, message id), unless it would take its recipient past
  /// `quota` (a duplicate is still recognised as such).
  std::expected<PushResult, std::string> push(const Envelope& envelope, std::int64_t now_ms,
                                              MailboxQuota quota = {});
  /// The high-water mark of the poll signed by `recipient` at `poll_timestamp`: fixed at the poll's
  /// first sight and kept in the database, so a replay, even after a restart, sees nothing that
  /// arrived later. At most `per_identity` marks are kept per recipient; a poll older than the
  /// marks let go sees nothing at all.
  std::expected<std::int64_t, std::string> poll_mark(std::span<const std::uint8_t> recipient,
                                                     std::uint64_t poll_timestamp,
                                                     std::size_t per_identity);
  /// Forgets poll marks older than `before_ms` (past the poll window they cannot be used).
  std::expected<void, std::string> purge_poll_marks(std::int64_t before_ms);
  /// Empties undelivered envelopes received before `before_ms`, keeping their ids like delivered
  /// ones; returns how many.
  std::expected<std::int64_t, std::string> expire_waiting(std::int64_t before_ms,
                                                          std::int64_t now_ms);
  /// The highest envelope id handed out so far (0 when none).
  std::expected<std::int64_t, std::string> high_water();
  /// Waiting envelopes for `recipient` with id at most `up_to_id`, oldest first, at most `limit`.
  std::expected<std::vector<StoredEnvelope>, std::string> pending(
      std::span<const std::uint8_t> recipient, std::int64_t up_to_id, std::size_t limit,
      const Admit& admit = {});

  /// Notes that `device` of `recipient` polled at `now_ms`: until it falls silent, envelopes for
  /// the recipient wait for its acknowledgement too.
  std::expected<void, std::string> see_device(std::span<const std::uint8_t> recipient,
                                              std::span<const std::uint8_t> device,
                                              std::int64_t now_ms);
  /// Waiting envelopes for `recipient` that `device` has not acknowledged, oldest first, at most
  /// `limit`.
  std::expected<std::vector<StoredEnvelope>, std::string> pending_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::size_t limit, const Admit& admit = {});
  /// Records, in one transaction, that `device` kept the envelopes named by `keys`, and removes
  /// each one that every device of the recipient seen since `live_since_ms` has now kept. Keys of
  /// envelopes the mailbox does not hold for `recipient` change nothing; `removed` counts the
  /// envelopes removed.
  std::expected<AckResult, std::string> acknowledge_for_device(
      std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> device,
      std::span<const EnvelopeKey> keys, std::int64_t live_since_ms, std::int64_t now_ms);
  /// Removes the envelopes that every device seen since `live_since_ms` has acknowledged (a device
  /// that fell silent holds none back any more), forgets those devices and the acknowledgements of
  /// envelopes no longer waiting; returns how many envelopes it removed.
  std::expected<std::int64_t, std::string> settle_devices(std::int64_t live_since_ms,
                                                          std::int64_t now_ms);
  /// Removes delivered envelopes when `poll_timestamp` is newer than every earlier acknowledged
  /// poll.
  std::expected<AckResult, std::string> acknowledge(std::span<const std::uint8_t> recipient,
                                                    std::uint64_t poll_timestamp,
                                                    std::span<const std::int64_t> ids,
                                                    std::int64_t now_ms);
  /// Forgets delivered envelopes' ids delivered before `before_ms`; returns how many.
  std::expected<std::int64_t, std::string> purge_delivered(std::int64_t before_ms);

 private:
  sqlite::Database* m_db;
};

}  // namespace vorn::relay_server
