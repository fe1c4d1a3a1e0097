/*
 * Keeps each conversation's summary row and its messages in SQLite, with message texts and drafts
 * sealed under a context bound to the peer. add_message writes a message and then refreshes the
 * peer's summary; reorder_conversations renumbers the summaries' pos by latest activity and runs
 * after a conversation is deleted. The two page readers fetch one row beyond the limit to tell
 * whether a further page exists. They return the seq of the page's edge row as the cursor for the
 * next call.
 */
#include "host/history/conversations.hpp"

#include <algorithm>

#include "host/history/rows.hpp"
#include "host/history/sealing.hpp"
#include "sqlite/statement.hpp"

namespace vorn::host::history {

namespace {

// Message rows of one conversation as a page reads them: the cursor, the
// sealed text, then `message_columns`.
std::expected<Message, std::string> read_page_row(const sqlite::Row& row, const KeySource& key,
                                                  std::string_view peer) {
  // Column 0, the seq, is not read here; callers take it from the row themselves. The text opens
  // under the peer, matching how add_message seals it.
  auto text = unseal(key, row.column_blob(1), peer);
  if (!text) return fail(text);
  Message m;
  // read_message_row fills the fields from column 2 on; content is set afterwards, so the unsealed
  // text is what the message holds.
  if (auto ok = read_message_row(row, 2, m); !ok) return fail(ok);
  m.content = std::move(*text);
  return m;
}

}  // namespace

std::expected<void, std::string> add_message(sqlite::Database& db, const HistoryKey& key,
                                             std::string_view peer, const Message& message,
                                             std::optional<std::string_view> envelope_id) {
  // One sealed text serves the message and the summary: both open under the peer.
  const auto sealed = seal(key, message.content, peer);
  // If the insert fails, the summary row is left as it was.
  if (auto ok = insert_message(db, peer, message, sealed, envelope_id); !ok) return ok;
  auto upsert = sqlite::Statement::prepare(
      db,
      "INSERT INTO conversations (peer, last_message, last_at, unread, pos)"
      " VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(pos), -1) + 1 FROM conversations))"
      " ON CONFLICT (peer) DO UPDATE SET last_message = ?2, last_at = ?3, unread = unread + ?4");
  if (!upsert) return fail(upsert);
  // The summary time is the arrival time when known, else the message's own timestamp.
  upsert->bind(1, peer).bind(2, sealed).bind(3, message.received_at.value_or(message.timestamp));
  // Only received messages raise unread, by one each; own messages add 0.
  upsert->bind(4, std::int64_t{message.sent ? 0 : 1});
  if (auto ok = upsert->run(); !ok) return fail(ok);
  return {};
}

std::expected<void, std::string> reorder_conversations(sqlite::Database& db) {
  struct Row {
    std::string peer;
    std::int64_t last_at;
    std::int64_t pos;
  };
  std::vector<Row> rows;
  auto read =
      sqlite::Statement::prepare(db, "SELECT peer, last_at, pos FROM conversations ORDER BY pos");
  if (!read) return fail(read);
  for (auto row : read->rows()) {
    if (!row) return fail(row);
    rows.push_back({row->column_text(0), row->column_int(1), row->column_int(2)});
  }
  // The sort is stable and newest first, so equal times keep their old order. With pos 0 at time 5
  // and pos 1 at time 9, the second gets pos 0 and the first pos 1, and gaps left by a deletion
  // close up.
  std::ranges::stable_sort(rows, std::ranges::greater{}, &Row::last_at);
  auto write = sqlite::Statement::prepare(db, "UPDATE conversations SET pos = ? WHERE peer = ?");
  if (!write) return fail(write);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows already in their place are not rewritten.
    if (rows[i].pos == static_cast<std::int64_t>(i)) continue;
    write->bind(1, static_cast<std::int64_t>(i)).bind(2, rows[i].peer);
    if (auto ok = write->run(); !ok) return fail(ok);
  }
  return {};
}

std::expected<std::vector<Conversation>, std::string> read_conversations(sqlite::Database& db,
                                                                         const KeySource& key) {
  auto stmt = sqlite::Statement::prepare(
      db,
      "SELECT c.peer, c.last_message, c.last_at, c.unread,"
      " (SELECT state FROM messages m WHERE m.peer = c.peer ORDER BY m.seq DESC LIMIT 1), d.text"
      " FROM conversations c LEFT JOIN drafts d ON d.peer = c.peer ORDER BY c.pos");
  if (!stmt) return fail(stmt);
  std::vector<Conversation> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    Conversation c{row->column_text(0), {}, row->column_int(2), row->column_int(3), {}, {}};
    auto text = unseal(key, row->column_blob(1), c.peer);
    if (!text) return fail(text);
    c.last_message = std::move(*text);
    auto state = read_state(*row, 4);
    if (!state) return fail(state);
    c.last_state = *state;
    if (!row->column_null(5)) {
      // Drafts open under draft_context(peer), a different context from the one message texts use.
      auto draft = unseal(key, row->column_blob(5), draft_context(c.peer));
      if (!draft) return fail(draft);
      c.draft = std::move(*draft);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<Page, std::string> read_messages_before(sqlite::Database& db, const KeySource& key,
                                                      std::string_view peer,
                                                      std::optional<std::int64_t> before,
                                                      std::size_t limit) {
  auto stmt = sqlite::Statement::prepare(
      db, "SELECT seq, content, " + std::string(message_columns) +
              " FROM messages WHERE peer = ? AND seq < ? ORDER BY seq DESC LIMIT ?");
  if (!stmt) return fail(stmt);
  // With no before, every seq is below INT64_MAX, so the newest come first. With limit 2 and seqs
  // 3, 4, 5, rows arrive 5, 4, 3; at 3 the page is full, so older = 4 and the page is reversed to
  // 4, 5. Calling again with before 4 gives 3 and no cursor.
  stmt->bind(1, peer).bind(2, before.value_or(INT64_MAX));
  stmt->bind(3, static_cast<std::int64_t>(limit) + 1);
  Page page;
  std::int64_t oldest = 0;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    if (page.messages.size() == limit) {
      page.older = oldest;
      break;
    }
    auto m = read_page_row(*row, key, peer);
    if (!m) return fail(m);
    oldest = row->column_int(0);
    page.messages.push_back(std::move(*m));
  }
  std::ranges::reverse(page.messages);
  return page;
}

std::expected<LaterPage, std::string> read_messages_after(sqlite::Database& db,
                                                          const KeySource& key,
                                                          std::string_view peer, std::int64_t after,
                                                          std::size_t limit) {
  auto stmt = sqlite::Statement::prepare(
      db, "SELECT seq, content, " + std::string(message_columns) +
              " FROM messages WHERE peer = ? AND seq > ? ORDER BY seq LIMIT ?");
  if (!stmt) return fail(stmt);
  // Rows arrive oldest first, so newer is the seq of the last one kept: after 5 with limit 2 and
  // seqs 6, 7, 8 gives 6, 7 and newer 7.
  stmt->bind(1, peer).bind(2, after).bind(3, static_cast<std::int64_t>(limit) + 1);
  LaterPage page;
  std::int64_t newest = 0;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    if (page.messages.size() == limit) {
      page.newer = newest;
      break;
    }
    auto m = read_page_row(*row, key, peer);
    if (!m) return fail(m);
    newest = row->column_int(0);
    page.messages.push_back(std::move(*m));
  }
  return page;
}

std::expected<bool, std::string> set_unread(sqlite::Database& db, std::string_view peer,
                                            bool unread) {
  // Rows already in the wanted state are skipped, so the result is true only when a row really
  // changed; marking unread sets the count to 1, not higher.
  auto stmt = sqlite::Statement::prepare(
      db, unread ? "UPDATE conversations SET unread = 1 WHERE peer = ? AND unread = 0"
                 : "UPDATE conversations SET unread = 0 WHERE peer = ? AND unread > 0");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer);
  auto changed = stmt->run();
  if (!changed) return fail(changed);
  return *changed > 0;
}

std::expected<void, std::string> delete_conversation(sqlite::Database& db, std::string_view peer) {
  // What was queued for the peer goes too: a deleted message is never sent.
  for (auto sql :
       {"DELETE FROM conversations WHERE peer = ?", "DELETE FROM messages WHERE peer = ?",
        "DELETE FROM outbox WHERE peer = ?", "DELETE FROM drafts WHERE peer = ?"}) {
    auto stmt = sqlite::Statement::prepare(db, sql);
    if (!stmt) return fail(stmt);
    stmt->bind(1, peer);
    if (auto ok = stmt->run(); !ok) return fail(ok);
  }
  // After the four deletes, renumbering closes the gap the peer left in pos.
  return reorder_conversations(db);
}

}  // namespace vorn::host::history
