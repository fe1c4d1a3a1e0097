#pragma once
// Conversations and their messages: each conversation keeps a summary (last
// text and time, unread count, place in the list) beside its messages, in
// the order they were added. Callers hold the connection and any transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/history/history_key.hpp"
#include "host/history/records.hpp"
#include "sqlite/database.hpp"

namespace vorn::host::history {

/// Adds `message` to the messages of `peer` and updates the summary: last text and time (the
/// arrival, for a received one), one more unread for a received one. A new conversation joins
/// at the end of the list: reorder_conversations() once everything is added.
std::expected<void, std::string> add_message(sqlite::Database& db, const HistoryKey& key,
                                             std::string_view peer, const Message& message,
                                             std::optional<std::string_view> envelope_id = {});
/// Puts the list in order, most recent first; equal times keep their order.
std::expected<void, std::string> reorder_conversations(sqlite::Database& db);
/// Conversations, most recent first, with their drafts.
std::expected<std::vector<Conversation>, std::string> read_conversations(sqlite::Database& db,
                                                                         const KeySource& key);
/// Up to `limit` messages of `peer` before the cursor `before` (the latest when none).
std::expected<Page, std::string> read_messages_before(sqlite::Database& db, const KeySource& key,
                                                      std::string_view peer,
                                                      std::optional<std::int64_t> before,
                                                      std::size_t limit);
/// Up to `limit` messages of `peer` after the cursor `after`.
std::expected<LaterPage, std::string> read_messages_after(sqlite::Database& db,
                                                          const KeySource& key,
                                                          std::string_view peer, std::int64_t after,
                                                          std::size_t limit);
/// Sets the unread count of `peer` to 0 (`unread` false) or an unread count of 0 to 1; tells
/// whether it changed.
std::expected<bool, std::string> set_unread(sqlite::Database& db, std::string_view peer,
                                            bool unread);
/// Deletes the conversation of `peer` with its messages, outbox and draft.
std::expected<void, std::string> delete_conversation(sqlite::Database& db, std::string_view peer);

}  // namespace vorn::host::history
