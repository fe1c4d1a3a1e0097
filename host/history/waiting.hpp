#pragma once
// The envelopes a relay handed over and that are not filed yet, bounded so
// that strangers can never fill the disk nor push out what contacts sent.
// Callers hold the connection; each call here runs its own transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/history/history_key.hpp"
#include "host/history/records.hpp"
#include "sqlite/database.hpp"

namespace vorn::host::history {

/// What the waiting list holds at most, in envelopes and in bytes of their
/// text, per sender and in all for senders who are not contacts; beyond, the
/// oldest go first.
struct Bounds {
  std::size_t per_sender = 1000;
  std::size_t total = 10000;
  std::size_t per_sender_bytes = 8u << 20;
  std::size_t total_bytes = 64u << 20;
};

/// Who counts as no stranger, and where a dropped envelope is told.
struct Keeping {
  Bounds bounds;
  std::string_view own_identity;
  std::function<void(std::string_view)> log;
};

/// Keeps the envelopes in their order and tells their numbers; beyond the bounds the oldest
/// are dropped, each with a log line.
std::expected<std::vector<std::int64_t>, std::string> keep_envelopes(
    sqlite::Database& db, const std::vector<std::pair<std::string, std::string>>& items,
    const Keeping& keeping);
/// Waiting envelopes after `after`, at most `limit`, from `senders` only when given.
std::expected<std::vector<WaitingEnvelope>, std::string> read_waiting(
    sqlite::Database& db, std::int64_t after, std::size_t limit,
    const std::optional<std::vector<std::string>>& senders);
/// Replaces the senders held as contacts.
std::expected<void, std::string> write_contacts(sqlite::Database& db,
                                                std::span<const std::string> peers);
/// The senders held as contacts.
std::expected<std::vector<std::string>, std::string> read_contacts(sqlite::Database& db);
/// Files each envelope's message, received when `now` says, and forgets the envelope; `checkpoint`
/// hears "filing" before the commit and "filed" after. For each: whether it was filed now.
std::expected<std::vector<bool>, std::string> file_envelopes(
    sqlite::Database& db, const HistoryKey& key, std::span<const ReceivedMessage> received,
    const std::function<std::int64_t()>& now,
    const std::function<void(std::string_view)>& checkpoint);
/// Forgets one waiting envelope; tells whether it was there.
std::expected<bool, std::string> drop_envelope(sqlite::Database& db, std::int64_t seq);

}  // namespace vorn::host::history
