#pragma once
// The history in and out as a whole: the records of the old storage,
// imported once; a walk over everything, for a backup; and the merge of
// what a backup carries. Callers hold the connection.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "host/history/history_key.hpp"
#include "host/history/records.hpp"
#include "sqlite/database.hpp"

namespace vorn::host::history {

/// Writes the old storage's records in one transaction and counts them back before it
/// commits; each kind is imported once per file.
std::expected<Imported, std::string> import_old_records(
    sqlite::Database& db, const HistoryKey& key,
    const std::optional<std::vector<Conversation>>& conversations,
    const std::optional<std::vector<PeerMessages>>& messages);
/// Shows every conversation, every message, then the drafts and the outbox (when `on_extra`
/// is given), opened, from one read transaction.
std::expected<void, std::string> walk_history(sqlite::Database& db, const HistoryKey& key,
                                              const ConversationVisitor& on_conversation,
                                              const MessageVisitor& on_message,
                                              const ExtraVisitor& on_extra);
/// Adds what `source` yields in one transaction, as History::merge tells.
std::expected<Merged, std::string> merge_items(sqlite::Database& db, const HistoryKey& key,
                                               const MergeSource& source);

}  // namespace vorn::host::history
