/*
 * Keeps relay envelopes in the pending table until they are filed as messages, trimming
 * oldest-first when one sender or the strangers as a whole exceed the Bounds. keep_envelopes
 * inserts a batch and trims it in one immediate transaction, and read_waiting pages through
 * pending by seq. file_envelopes adds messages and deletes their envelopes from pending in one
 * transaction, so each envelope is either still waiting or filed. The contacts table, replaced
 * whole by write_contacts, decides who counts as a stranger for the total bound.
 */
#include "host/history/waiting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "host/history/conversations.hpp"
#include "host/history/rows.hpp"
#include "sqlite/statement.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::host::history {

namespace {

// Oldest first: an envelope that waited longest makes room for the newest.
// Bytes count as well as envelopes, or a few huge ones would fill the disk.
// The bounds in all count strangers only: whoever knows our key can send,
// and that must never push out what a contact sent. A contact's own
// traffic is still bounded per sender.
std::expected<void, std::string> drop_oldest(sqlite::Database& db, const Keeping& keeping,
                                             std::string_view where,
                                             std::optional<std::string_view> sender,
                                             std::size_t bound, std::size_t byte_bound) {
  // Another device of one's own identity is no stranger either.
  const std::string filter =
      sender ? " WHERE sender = ?1"
             : " WHERE sender NOT IN (SELECT peer FROM contacts) AND sender <> ?1";
  // Both totals come from one pass. Casting each envelope to a blob makes length count bytes, not
  // characters, and coalesce gives 0 when no row matches.
  auto totals = sqlite::Statement::prepare(
      db,
      "SELECT count(*), coalesce(sum(length(CAST(envelope AS BLOB))), 0) FROM pending" + filter);
  if (!totals) return fail(totals);
  totals->bind(1, sender ? *sender : keeping.own_identity);
  if (auto row = totals->step(); !row) return fail(row);
  // Example: per_sender 1000 with 1003 rows gives an excess of 3. Bytes under their bound give a
  // negative excess_bytes, so the loop below takes the three oldest.
  auto excess = totals->column_int(0) - static_cast<std::int64_t>(bound);
  auto excess_bytes = totals->column_int(1) - static_cast<std::int64_t>(byte_bound);
  if (excess <= 0 && excess_bytes <= 0) return {};
  auto oldest = sqlite::Statement::prepare(
      db,
      "SELECT seq, sender, length(CAST(envelope AS BLOB)) FROM pending" + filter + " ORDER BY seq");
  if (!oldest) return fail(oldest);
  oldest->bind(1, sender ? *sender : keeping.own_identity);
  std::vector<std::pair<std::int64_t, std::string>> victims;
  for (auto row : oldest->rows()) {
    if (!row) return fail(row);
    // Rows are taken until both excesses are gone, so one huge envelope can clear the byte excess
    // alone, while the count needs one row per unit.
    if (excess <= 0 && excess_bytes <= 0) break;
    victims.emplace_back(row->column_int(0), row->column_text(1));
    --excess;
    excess_bytes -= row->column_int(2);
  }
  // The read is reset, with its victims already copied out, before any delete, so no walk over
  // pending is open while rows leave it.
  oldest->reset();
  auto remove = sqlite::Statement::prepare(db, "DELETE FROM pending WHERE seq = ?");
  if (!remove) return fail(remove);
  for (const auto& [seq, from] : victims) {
    remove->bind(1, seq);
    if (auto ok = remove->run(); !ok) return fail(ok);
    keeping.log("History: dropped the oldest waiting envelope from " + from + " (" +
                std::string(where) + " holds at most " + std::to_string(bound) + " envelopes, " +
                std::to_string(byte_bound) + " bytes)");
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::int64_t>, std::string> keep_envelopes(
    sqlite::Database& db, const std::vector<std::pair<std::string, std::string>>& items,
    const Keeping& keeping) {
  std::vector<std::int64_t> kept;
  // An empty batch returns without opening a transaction.
  if (items.empty()) return kept;
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx);
  auto insert = sqlite::Statement::prepare(
      db, "INSERT INTO pending (sender, envelope) VALUES (?, ?) RETURNING seq");
  if (!insert) return fail(insert);
  std::vector<std::string> senders;
  for (const auto& [sender, envelope] : items) {
    insert->reset();
    insert->bind(1, sender).bind(2, envelope);
    auto row = insert->step();
    if (!row) return fail(row);
    // RETURNING yields one row with the new seq; the second step runs the insert to its end before
    // the next reset.
    if (*row) kept.push_back(insert->column_int(0));
    if (auto done = insert->step(); !done) return fail(done);
    // Each sender is trimmed once, however many envelopes it sent in this batch, and only after
    // all inserts are in, so the trims see the whole batch.
    if (std::ranges::find(senders, sender) == senders.end()) senders.push_back(sender);
  }
  const auto& bounds = keeping.bounds;
  for (const auto& sender : senders) {
    if (auto ok = drop_oldest(db, keeping, "one sender", sender, bounds.per_sender,
                              bounds.per_sender_bytes);
        !ok)
      return fail(ok);
  }
  // The strangers' bound runs after the per-sender trims, on what those left.
  if (auto ok = drop_oldest(db, keeping, "the waiting list of strangers", std::nullopt,
                            bounds.total, bounds.total_bytes);
      !ok)
    return fail(ok);
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return kept;
}

std::expected<std::vector<WaitingEnvelope>, std::string> read_waiting(
    sqlite::Database& db, std::int64_t after, std::size_t limit,
    const std::optional<std::vector<std::string>>& senders) {
  auto stmt = sqlite::Statement::prepare(
      db, std::string("SELECT seq, sender, envelope FROM pending WHERE seq > ?1") +
              (senders ? " AND sender IN (SELECT value FROM json_each(?3))" : "") +
              " ORDER BY seq LIMIT ?2");
  if (!stmt) return fail(stmt);
  // limit is clamped so a size_t above INT64_MAX cannot wrap negative. ?3 is bound only when the
  // query text holds it, as a JSON array that json_each unpacks.
  stmt->bind(1, after).bind(2, limit > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(limit));
  if (senders) stmt->bind(3, nlohmann::json(*senders).dump());
  std::vector<WaitingEnvelope> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    out.push_back({row->column_int(0), row->column_text(1), row->column_text(2)});
  }
  return out;
}

std::expected<void, std::string> write_contacts(sqlite::Database& db,
                                                std::span<const std::string> peers) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx);
  if (auto ok = db.execute("DELETE FROM contacts"); !ok) return ok;
  auto insert = sqlite::Statement::prepare(db, "INSERT OR IGNORE INTO contacts (peer) VALUES (?)");
  if (!insert) return fail(insert);
  for (const auto& peer : peers) {
    insert->bind(1, peer);
    if (auto ok = insert->run(); !ok) return fail(ok);
  }
  return tx->commit();
}

std::expected<std::vector<std::string>, std::string> read_contacts(sqlite::Database& db) {
  auto stmt = sqlite::Statement::prepare(db, "SELECT peer FROM contacts");
  if (!stmt) return fail(stmt);
  std::vector<std::string> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    out.push_back(row->column_text(0));
  }
  return out;
}

std::expected<std::vector<bool>, std::string> file_envelopes(
    sqlite::Database& db, const HistoryKey& key, std::span<const ReceivedMessage> received,
    const std::function<std::int64_t()>& now,
    const std::function<void(std::string_view)>& checkpoint) {
  // ReceivedMessage need not wait for the disk: the envelopes leave the waiting list
  // in the same transaction, so a filing lost to a power cut is simply
  // filed again. What came from a relay (keep_envelopes) waits for the disk.
  if (auto ok = db.execute("PRAGMA synchronous=NORMAL"); !ok) return fail(ok);
  // This runs as an immediately invoked lambda so that synchronous goes back to FULL after every
  // return from it, failed or not.
  const auto filed = [&]() -> std::expected<std::vector<bool>, std::string> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx);
    auto remove = sqlite::Statement::prepare(db, "DELETE FROM pending WHERE seq = ?");
    if (!remove) return fail(remove);
    std::vector<bool> out;
    out.reserve(received.size());
    bool added = false;
    for (const auto& item : received) {
      remove->bind(1, item.seq);
      auto removed = remove->run();
      if (!removed) return fail(removed);
      // An envelope no longer waiting, for example one already filed or dropped, is reported false
      // and files nothing.
      if (*removed == 0) {
        out.push_back(false);
        continue;
      }
      auto repeat =
          single_int(db, "SELECT count(*) FROM messages WHERE sender = ? AND envelope_id = ?",
                     {item.message.from, item.envelope_id});
      if (!repeat) return fail(repeat);
      // A message from the same sender with the same envelope id is already filed. The envelope
      // was still deleted from pending above; only the message is not added twice.
      if (repeat->value_or(0) > 0) {
        out.push_back(false);
        continue;
      }
      Message message = item.message;
      message.received_at = now();
      if (auto ok = add_message(db, key, item.peer, message, item.envelope_id); !ok)
        return fail(ok);
      out.push_back(true);
      added = true;
    }
    // Conversations are reordered only when a message was added, and then once for the whole
    // batch.
    if (added) {
      if (auto ok = reorder_conversations(db); !ok) return fail(ok);
    }
    // The two checkpoints bracket the commit, so a test can stop just before or just after the
    // envelopes leave pending.
    checkpoint("filing");
    if (auto ok = tx->commit(); !ok) return fail(ok);
    checkpoint("filed");
    return out;
  }();
  if (auto ok = db.execute("PRAGMA synchronous=FULL"); !ok) return fail(ok);
  return filed;
}

std::expected<bool, std::string> drop_envelope(sqlite::Database& db, std::int64_t seq) {
  auto remove = sqlite::Statement::prepare(db, "DELETE FROM pending WHERE seq = ?");
  if (!remove) return fail(remove);
  remove->bind(1, seq);
  auto removed = remove->run();
  if (!removed) return fail(removed);
  // True only when a row with that seq was there to delete.
  return *removed > 0;
}

}  // namespace vorn::host::history
