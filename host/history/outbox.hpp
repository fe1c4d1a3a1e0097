#pragma once
// What goes out: the envelopes no relay has confirmed yet, the states of
// one's own messages, and the drafts typed and not sent. Callers hold the
// connection and the transaction.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/history/history_key.hpp"
#include "host/history/records.hpp"
#include "sqlite/database.hpp"

namespace vorn::host::history {

/// Puts `envelope` in the outbox, with its message (`sending`) when given; false (nothing
/// written) when this id of `peer` was queued or sent before.
std::expected<bool, std::string> queue_envelope(sqlite::Database& db, const HistoryKey& key,
                                                std::string_view peer, const Outgoing& envelope,
                                                const std::optional<Message>& message);
/// The outbox, oldest first.
std::expected<std::vector<Outgoing>, std::string> read_outbox(sqlite::Database& db);
/// Moves the own messages `ids` of `peer` to `state` where that is a step forward; `sent` and
/// `received` take them out of the outbox. For each id: whether anything changed.
std::expected<std::vector<bool>, std::string> advance_state(sqlite::Database& db,
                                                            std::string_view peer,
                                                            std::span<const std::string> ids,
                                                            State state, std::string_view reason);
/// Keeps the draft of `peer`; the empty text forgets it.
std::expected<void, std::string> write_draft(sqlite::Database& db, const HistoryKey& key,
                                             std::string_view peer, std::string_view text);
/// The draft of `peer`, none when there is none.
std::expected<std::optional<std::string>, std::string> read_draft(sqlite::Database& db,
                                                                  const KeySource& key,
                                                                  std::string_view peer);

}  // namespace vorn::host::history
