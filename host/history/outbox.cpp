/*
 * Keeps what goes out: envelopes no relay has confirmed, the forward-only states of one's own
 * messages, and sealed drafts. `queue_envelope` writes an envelope and optionally its message in
 * the `sending` state. `advance_state` later moves those messages on and removes their envelopes
 * once they are sent or received. None of these functions opens a transaction, so the caller's
 * transaction groups their statements.
 */
#include "host/history/outbox.hpp"

#include "host/history/conversations.hpp"
#include "host/history/rows.hpp"
#include "host/history/sealing.hpp"
#include "sqlite/statement.hpp"

namespace vorn::host::history {

std::expected<bool, std::string> queue_envelope(sqlite::Database& db, const HistoryKey& key,
                                                std::string_view peer, const Outgoing& envelope,
                                                const std::optional<Message>& message) {
  // Adds the outbox matches to the own-sent message matches; any total above zero means the id was
  // queued or sent before, and nothing is written.
  auto known = single_int(db,
                          "SELECT (SELECT count(*) FROM outbox WHERE peer = ?1 AND id = ?2)"
                          " + (SELECT count(*) FROM messages WHERE peer = ?1 AND id = ?2"
                          " AND sent = 1)",
                          {peer, envelope.id});
  if (!known) return fail(known);
  if (known->value_or(0) > 0) return false;
  auto insert =
      sqlite::Statement::prepare(db, "INSERT INTO outbox (peer, id, envelope) VALUES (?, ?, ?)");
  if (!insert) return fail(insert);
  insert->bind(1, peer).bind(2, envelope.id).bind(3, envelope.envelope);
  if (auto ok = insert->run(); !ok) return fail(ok);
  if (message) {
    // The stored copy always starts as `sending` with no reason, whatever state the given message
    // had.
    Message queued = *message;
    queued.state = State::sending;
    queued.reason.clear();
    if (auto ok = add_message(db, key, peer, queued); !ok) return fail(ok);
    if (auto ok = reorder_conversations(db); !ok) return fail(ok);
  }
  return true;
}

// Returns the envelopes ordered by `seq`.
std::expected<std::vector<Outgoing>, std::string> read_outbox(sqlite::Database& db) {
  auto stmt = sqlite::Statement::prepare(db, "SELECT peer, id, envelope FROM outbox ORDER BY seq");
  if (!stmt) return fail(stmt);
  std::vector<Outgoing> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    out.push_back({row->column_text(0), row->column_text(1), row->column_text(2)});
  }
  return out;
}

std::expected<std::vector<bool>, std::string> advance_state(sqlite::Database& db,
                                                            std::string_view peer,
                                                            std::span<const std::string> ids,
                                                            State state, std::string_view reason) {
  // Which states each step may leave: a state never goes back.
  const char* from = "";
  // For example, `sent` may be reached from `sending` or `failed`, `received` from any other
  // state, and `sending` only from `failed`.
  switch (state) {
    case State::sending:
      from = "('failed')";
      break;
    case State::failed:
      from = "('sending')";
      break;
    case State::sent:
      from = "('sending', 'failed')";
      break;
    case State::received:
      from = "('sending', 'failed', 'sent')";
      break;
  }
  // `sent = 1` limits the update to one's own messages. `?4` is bound only for `failed`, so the
  // reason is otherwise left unbound, which SQLite reads as NULL.
  auto update = sqlite::Statement::prepare(
      db, std::string("UPDATE messages SET state = ?3, reason = ?4"
                      " WHERE peer = ?1 AND id = ?2 AND sent = 1 AND state IN ") +
              from);
  if (!update) return fail(update);
  // A receipt takes out only what it names among one's own messages; a
  // relay's confirmation takes out any envelope it confirmed.
  auto remove = sqlite::Statement::prepare(
      db, state == State::received
              ? "DELETE FROM outbox WHERE peer = ?1 AND id = ?2 AND EXISTS"
                " (SELECT 1 FROM messages WHERE peer = ?1 AND id = ?2 AND sent = 1)"
              : "DELETE FROM outbox WHERE peer = ?1 AND id = ?2");
  if (!remove) return fail(remove);
  const bool leaves_outbox = state == State::sent || state == State::received;
  std::vector<bool> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    update->reset();
    update->bind(1, peer).bind(2, id).bind(3, state_name(state));
    if (state == State::failed) update->bind(4, reason);
    auto updated = update->run();
    if (!updated) return fail(updated);
    // An id counts as changed if either its state moved or its envelope left the outbox; for
    // example, a relay confirming an already-`sent` message changes no state but still removes its
    // envelope.
    bool changed = *updated > 0;
    if (leaves_outbox) {
      remove->bind(1, peer).bind(2, id);
      auto removed = remove->run();
      if (!removed) return fail(removed);
      changed = changed || *removed > 0;
    }
    out.push_back(changed);
  }
  return out;
}

std::expected<void, std::string> write_draft(sqlite::Database& db, const HistoryKey& key,
                                             std::string_view peer, std::string_view text) {
  // Empty text deletes the draft instead of storing an empty sealed one.
  if (text.empty()) {
    auto remove = sqlite::Statement::prepare(db, "DELETE FROM drafts WHERE peer = ?");
    if (!remove) return fail(remove);
    remove->bind(1, peer);
    if (auto ok = remove->run(); !ok) return fail(ok);
    return {};
  }
  auto write = sqlite::Statement::prepare(
      db,
      "INSERT INTO drafts (peer, text) VALUES (?1, ?2) ON CONFLICT (peer) DO UPDATE SET text = ?2");
  if (!write) return fail(write);
  // Sealed under `draft_context(peer)`, the context that `read_draft` and `walk_history` unseal
  // with.
  write->bind(1, peer).bind(2, seal(key, text, draft_context(peer)));
  if (auto ok = write->run(); !ok) return fail(ok);
  return {};
}

std::expected<std::optional<std::string>, std::string> read_draft(sqlite::Database& db,
                                                                  const KeySource& key,
                                                                  std::string_view peer) {
  auto stmt = sqlite::Statement::prepare(db, "SELECT text FROM drafts WHERE peer = ?");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer);
  auto row = stmt->step();
  if (!row) return fail(row);
  // No row gives an empty optional rather than an error.
  if (!*row) return std::optional<std::string>();
  auto text = unseal(key, stmt->column_blob(0), draft_context(peer));
  if (!text) return fail(text);
  return std::optional(std::move(*text));
}

}  // namespace vorn::host::history
