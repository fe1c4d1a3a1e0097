/*
 * Moves whole histories in and out: a one-time import of the old storage's records, a read of
 * everything for a backup, and a merge of what a backup carries. import_old_records and
 * merge_items each run in one immediate transaction and commit only after every step succeeds, so
 * an early return commits nothing. walk_history reads conversations by `pos`, then messages by
 * `seq`, and only when `on_extra` is given, drafts and outbox envelopes, all inside one deferred
 * transaction. Message and summary texts are sealed and unsealed with the peer as context, and
 * drafts with `draft_context(peer)`. merge_items prepares every statement first, then pulls items
 * from `source` until it yields nothing.
 */
#include "host/history/import.hpp"

#include <type_traits>
#include <variant>

#include "host/history/conversations.hpp"
#include "host/history/rows.hpp"
#include "host/history/sealing.hpp"
#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::host::history {

namespace {

// How far an own message has gone; a merge keeps the further of two.
int progress_of(std::optional<State> state) {
  // Ranks an own message's state so that a merge keeps the higher rank: no state is -1, below
  // every state, and `failed` (1) ranks above `sending` (0); for example, a stored `sent` (2) is
  // kept against an incoming `failed` (1).
  if (!state) return -1;
  switch (*state) {
    case State::sending:
      return 0;
    case State::failed:
      return 1;
    case State::sent:
      return 2;
    case State::received:
      return 3;
  }
  // Reached only for a value that is none of the four enumerators, which ranks like no state.
  return -1;
}

}  // namespace

// Conversations and messages are tracked by separate meta flags, so one kind can be imported while
// the other was done before; `done_before` is set if either kind had been.
std::expected<Imported, std::string> import_old_records(
    sqlite::Database& db, const HistoryKey& key,
    const std::optional<std::vector<Conversation>>& conversations,
    const std::optional<std::vector<PeerMessages>>& messages) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx);
  Imported result;
  // Checks for a meta row with this name; `value_or(0)` treats a missing result as not done.
  const auto already = [&](std::string_view flag) -> std::expected<bool, std::string> {
    auto found = single_int(db, "SELECT count(*) FROM meta WHERE name = ?", {flag});
    if (!found) return fail(found);
    return found->value_or(0) > 0;
  };
  // Only the presence of the row matters to `already`; the one-byte value is never read here.
  const auto mark = [&](std::string_view flag) -> std::expected<void, std::string> {
    auto stmt = sqlite::Statement::prepare(db, "INSERT INTO meta (name, value) VALUES (?, x'01')");
    if (!stmt) return fail(stmt);
    stmt->bind(1, flag);
    if (auto ok = stmt->run(); !ok) return fail(ok);
    return {};
  };
  // The table name is pasted into the SQL text, so only the fixed names used below are passed.
  const auto count = [&](std::string_view table) -> std::expected<std::int64_t, std::string> {
    auto found = single_int(db, "SELECT count(*) FROM " + std::string(table), {});
    if (!found) return fail(found);
    return found->value_or(0);
  };

  // A missing list skips this kind and leaves its flag unset, while an empty list still sets the
  // flag, so a later non-empty list would be skipped.
  if (conversations) {
    auto done = already("imported_conversations");
    if (!done) return fail(done);
    if (*done) {
      result.done_before = true;
    } else {
      auto before = count("conversations");
      if (!before) return fail(before);
      // New rows go after the current maximum `pos`; on an empty table `coalesce` gives -1 + 1 =
      // 0. A peer already present is left as it is and reports no change.
      auto stmt = sqlite::Statement::prepare(
          db,
          "INSERT INTO conversations (peer, last_message, last_at, unread, pos)"
          " VALUES (?, ?, ?, ?, (SELECT coalesce(max(pos), -1) + 1 FROM conversations))"
          " ON CONFLICT (peer) DO NOTHING");
      if (!stmt) return fail(stmt);
      std::int64_t written = 0;
      // For example, three conversations with one peer already present give `written` 2, and the
      // table goes from 5 rows to 7, so the read-back check passes.
      for (const auto& c : *conversations) {
        stmt->bind(1, c.peer)
            .bind(2, seal(key, c.last_message, c.peer))
            .bind(3, c.last_at)
            .bind(4, c.unread);
        auto changed = stmt->run();
        if (!changed) return fail(changed);
        written += *changed;
      }
      auto after = count("conversations");
      if (!after) return fail(after);
      // A mismatch returns before the flag is set and before the commit, so nothing of this kind
      // is kept.
      if (*after - *before != written)
        return std::unexpected(std::string("The imported conversations did not read back"));
      if (auto ok = mark("imported_conversations"); !ok) return fail(ok);
      result.conversations = written;
    }
  }
  if (messages) {
    auto done = already("imported_messages");
    if (!done) return fail(done);
    if (*done) {
      result.done_before = true;
    } else {
      auto before = count("messages");
      if (!before) return fail(before);
      std::int64_t written = 0;
      // `written` grows by one for each successful `insert_message` call, so the read-back check
      // fails if any call added no row.
      for (const auto& list : *messages) {
        for (const auto& m : list.messages) {
          if (auto ok = insert_message(db, list.peer, m, seal(key, m.content, list.peer)); !ok)
            return fail(ok);
          ++written;
        }
      }
      auto after = count("messages");
      if (!after) return fail(after);
      if (*after - *before != written)
        return std::unexpected(std::string("The imported messages did not read back"));
      if (auto ok = mark("imported_messages"); !ok) return fail(ok);
      result.messages = written;
    }
  }
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return result;
}

std::expected<void, std::string> walk_history(sqlite::Database& db, const HistoryKey& key,
                                              const ConversationVisitor& on_conversation,
                                              const MessageVisitor& on_message,
                                              const ExtraVisitor& on_extra) {
  // One read transaction keeps conversations, messages, drafts and outbox consistent with each
  // other for the whole walk.
  auto tx = sqlite::Transaction::deferred(db);
  if (!tx) return fail(tx);
  auto conversations = sqlite::Statement::prepare(
      db, "SELECT peer, last_message, last_at, unread FROM conversations ORDER BY pos");
  if (!conversations) return fail(conversations);
  for (auto row : conversations->rows()) {
    if (!row) return fail(row);
    // `last_state` and `draft` are left empty; the walk does not fill them.
    Conversation c{row->column_text(0), {}, row->column_int(2), row->column_int(3), {}, {}};
    auto text = unseal(key, row->column_blob(1), c.peer);
    if (!text) return fail(text);
    c.last_message = std::move(*text);
    // A visitor's failure is returned unchanged and stops the walk.
    if (auto ok = on_conversation(c); !ok) return ok;
  }
  auto messages = sqlite::Statement::prepare(
      db, "SELECT peer, content, " + std::string(message_columns) + " FROM messages ORDER BY seq");
  if (!messages) return fail(messages);
  // One `Message` is reused for every row: `read_message_row` fills it from column 2 onward, then
  // the unsealed content is moved in.
  Message m;
  for (auto row : messages->rows()) {
    if (!row) return fail(row);
    const auto peer = row->column_text(0);
    auto text = unseal(key, row->column_blob(1), peer);
    if (!text) return fail(text);
    if (auto ok = read_message_row(*row, 2, m); !ok) return fail(ok);
    m.content = std::move(*text);
    if (auto ok = on_message(peer, m); !ok) return ok;
  }
  // Without `on_extra`, drafts and the outbox are not read at all.
  if (!on_extra) return {};
  auto drafts = sqlite::Statement::prepare(db, "SELECT peer, text FROM drafts ORDER BY peer");
  if (!drafts) return fail(drafts);
  for (auto row : drafts->rows()) {
    if (!row) return fail(row);
    Draft d{row->column_text(0), {}};
    // Drafts are unsealed with `draft_context(peer)`, the same context that `write_draft` and
    // `merge_draft` seal them with.
    auto text = unseal(key, row->column_blob(1), draft_context(d.peer));
    if (!text) return fail(text);
    d.text = std::move(*text);
    if (auto ok = on_extra(d); !ok) return ok;
  }
  auto outbox =
      sqlite::Statement::prepare(db, "SELECT peer, id, envelope FROM outbox ORDER BY seq");
  if (!outbox) return fail(outbox);
  for (auto row : outbox->rows()) {
    if (!row) return fail(row);
    // Outbox envelopes are stored and handed out as plain text, without sealing.
    if (auto ok = on_extra(Outgoing{row->column_text(0), row->column_text(1), row->column_text(2)});
        !ok)
      return ok;
  }
  return {};
}

std::expected<Merged, std::string> merge_items(sqlite::Database& db, const HistoryKey& key,
                                               const MergeSource& source) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx);
  // A later summary wins; the unread count never drops below what either side had.
  auto upsert = sqlite::Statement::prepare(
      db,
      "INSERT INTO conversations (peer, last_message, last_at, unread, pos)"
      " VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(pos), -1) + 1 FROM conversations))"
      " ON CONFLICT (peer) DO UPDATE SET last_message = ?2, last_at = ?3,"
      " unread = max(unread, ?4) WHERE ?3 > last_at");
  auto has_message = sqlite::Statement::prepare(
      db, "SELECT seq, sent, state FROM messages WHERE peer = ? AND id = ? LIMIT 1");
  auto restate =
      sqlite::Statement::prepare(db, "UPDATE messages SET state = ?, reason = ? WHERE seq = ?");
  auto draft = sqlite::Statement::prepare(
      db, "INSERT INTO drafts (peer, text) VALUES (?, ?) ON CONFLICT (peer) DO NOTHING");
  // Only while its message still waits: one that went out needs no second push.
  auto queue = sqlite::Statement::prepare(
      db,
      "INSERT INTO outbox (peer, id, envelope) SELECT ?1, ?2, ?3 WHERE EXISTS"
      " (SELECT 1 FROM messages WHERE peer = ?1 AND id = ?2 AND sent = 1"
      " AND state IN ('sending', 'failed')) ON CONFLICT (peer, id) DO NOTHING");
  auto has_conversation =
      sqlite::Statement::prepare(db, "SELECT 1 FROM conversations WHERE peer = ?");
  auto insert = sqlite::Statement::prepare(db, insert_message_sql);
  // Each statement is prepared once and reused for every item; if any of them fails to prepare,
  // the merge stops before `source` is called.
  if (!upsert) return fail(upsert);
  if (!has_message) return fail(has_message);
  if (!restate) return fail(restate);
  if (!draft) return fail(draft);
  if (!queue) return fail(queue);
  if (!has_conversation) return fail(has_conversation);
  if (!insert) return fail(insert);

  Merged merged;
  // The summary's text comes sealed: a message that starts a conversation seals its text once
  // for both.
  const auto merge_summary = [&](std::string_view peer, std::span<const unsigned char> sealed,
                                 std::int64_t last_at,
                                 std::int64_t unread) -> std::expected<void, std::string> {
    // For example, stored `last_at` 100 with unread 2 and an incoming summary with `last_at` 150
    // and unread 1 becomes 150 with unread 2; an incoming `last_at` of 90 changes nothing,
    // including the unread count.
    upsert->bind(1, peer).bind(2, sealed).bind(3, last_at).bind(4, unread);
    auto changed = upsert->run();
    if (!changed) return fail(changed);
    // A summary that is not newer than the stored one reports 0 changes and is not counted.
    merged.conversations += *changed;
    return {};
  };
  const auto merge_conversation = [&](const Conversation& c) {
    return merge_summary(c.peer, seal(key, c.last_message, c.peer), c.last_at, c.unread);
  };
  // The peer last seen to have its conversation: a peer's messages mostly come in a row.
  std::string known_peer;
  // A message already present can only move its stored state forward; a new message is inserted,
  // and its conversation is created first when the peer has none.
  const auto merge_message = [&](const PeerMessage& item) -> std::expected<void, std::string> {
    // The statement is reset before binding because it may still hold the previous item's step.
    has_message->reset();
    has_message->bind(1, item.peer).bind(2, item.message.id);
    auto found = has_message->step();
    if (!found) return fail(found);
    if (*found) {
      const auto seq = has_message->column_int(0);
      const bool own = has_message->column_int(1) != 0;
      auto here = read_state(sqlite::Row(*has_message), 2);
      // Reset right after reading the columns and before the early returns, so the statement never
      // stays open on a row.
      has_message->reset();
      if (!here) return fail(here);
      const auto there = own_state(item.message);
      // For example, a stored `sending` (0) and an incoming `received` (3) restate the row, while
      // a stored `sent` (2) ignores an incoming `failed` (1); received messages, and incoming
      // copies not marked sent, never change a row.
      if (!own || !item.message.sent || progress_of(there) <= progress_of(*here)) return {};
      restate->reset();
      restate->bind(1, state_name(*there));
      if (there == State::failed) restate->bind(2, item.message.reason);
      restate->bind(3, seq);
      if (auto ok = restate->run(); !ok) return fail(ok);
      ++merged.messages;
      return {};
    }
    has_message->reset();
    // Sealed once and used for both the new summary and the message row.
    const auto sealed = seal(key, item.message.content, item.peer);
    // A message needs its conversation, or it would never be listed.
    if (item.peer != known_peer) {
      has_conversation->reset();
      has_conversation->bind(1, item.peer);
      auto listed = has_conversation->step();
      if (!listed) return fail(listed);
      has_conversation->reset();
      // The new summary takes `received_at` when it is known, otherwise the sender's timestamp,
      // and 0 unread.
      if (!*listed) {
        if (auto ok = merge_summary(item.peer, sealed,
                                    item.message.received_at.value_or(item.message.timestamp), 0);
            !ok)
          return ok;
      }
      // Set even when the conversation already existed, so the following messages of the same peer
      // skip the lookup.
      known_peer = item.peer;
    }
    bind_message(*insert, item.peer, item.message, sealed);
    if (auto ok = insert->run(); !ok) return fail(ok);
    ++merged.messages;
    return {};
  };
  const auto merge_draft = [&](const Draft& d) -> std::expected<void, std::string> {
    // An existing local draft for the peer wins, because a conflict inserts nothing.
    draft->bind(1, d.peer).bind(2, seal(key, d.text, draft_context(d.peer)));
    if (auto ok = draft->run(); !ok) return fail(ok);
    return {};
  };
  const auto merge_outgoing = [&](const Outgoing& o) -> std::expected<void, std::string> {
    // Queued only if an own message with this id is already stored and still `sending` or
    // `failed`, so an envelope that comes from `source` before its message adds nothing.
    queue->bind(1, o.peer).bind(2, o.id).bind(3, o.envelope);
    if (auto ok = queue->run(); !ok) return fail(ok);
    return {};
  };

  for (;;) {
    auto item = source();
    if (!item) return fail(item);
    // An empty item ends the source; a failure returns before the commit.
    if (!*item) break;
    const auto ok = std::visit(
        [&](const auto& one) -> std::expected<void, std::string> {
          using T = std::decay_t<decltype(one)>;
          if constexpr (std::is_same_v<T, Conversation>) return merge_conversation(one);
          if constexpr (std::is_same_v<T, PeerMessage>) return merge_message(one);
          if constexpr (std::is_same_v<T, Draft>) return merge_draft(one);
          if constexpr (std::is_same_v<T, Outgoing>) return merge_outgoing(one);
        },
        **item);
    if (!ok) return fail(ok);
  }
  // Conversation order is rebuilt only when at least one summary was added or updated.
  if (merged.conversations > 0) {
    if (auto ok = reorder_conversations(db); !ok) return fail(ok);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return merged;
}

}  // namespace vorn::host::history
