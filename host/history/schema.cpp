#include "host/history/schema.hpp"

#include <system_error>

#include "host/history/rows.hpp"
#include "sqlite/transaction.hpp"

namespace vorn::host::history {

namespace {

constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value BLOB NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS conversations (
  peer TEXT PRIMARY KEY, last_message BLOB NOT NULL, last_at INTEGER NOT NULL,
  unread INTEGER NOT NULL, pos INTEGER NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS messages (
  seq INTEGER PRIMARY KEY, peer TEXT NOT NULL, id TEXT NOT NULL, content BLOB NOT NULL,
  sender TEXT NOT NULL, recipient TEXT NOT NULL, ts INTEGER NOT NULL, sent INTEGER NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS messages_by_peer ON messages (peer, seq);
CREATE TABLE IF NOT EXISTS pending (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, sender TEXT NOT NULL, envelope TEXT NOT NULL) STRICT;
CREATE INDEX IF NOT EXISTS pending_by_sender ON pending (sender, seq);
)sql";

// The steps from the layout of each earlier version to the next, each ending
// in the version it reaches.
struct UpgradeStep {
  std::int64_t version;
  std::string_view sql;
};
constexpr UpgradeStep upgrade_steps[] = {
    // Each filed envelope's message id, so that a relay's repeat of it is
    // recognised after a restart too.
    {1,
     "ALTER TABLE messages ADD COLUMN envelope_id TEXT;"
     "CREATE UNIQUE INDEX messages_by_envelope ON messages (sender, envelope_id)"
     " WHERE envelope_id IS NOT NULL;"
     "PRAGMA user_version = 1;"},
    // Own messages gain a state (those of earlier versions went out as far as
    // anyone knows), the outbox keeps what no relay has confirmed yet, and
    // drafts keep what was typed and not sent. Only own messages are looked
    // up by id (receipts, confirmations).
    {2,
     "ALTER TABLE messages ADD COLUMN state TEXT;"
     "ALTER TABLE messages ADD COLUMN reason TEXT;"
     "UPDATE messages SET state = 'sent' WHERE sent = 1;"
     "CREATE INDEX messages_by_id ON messages (peer, id) WHERE sent = 1;"
     "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, peer TEXT NOT NULL,"
     " id TEXT NOT NULL, envelope TEXT NOT NULL, UNIQUE (peer, id)) STRICT;"
     "CREATE TABLE drafts (peer TEXT PRIMARY KEY, text BLOB NOT NULL) STRICT;"
     "PRAGMA user_version = 2;"},
    // A restored backup is merged by message id, received messages included.
    {3,
     "CREATE INDEX messages_by_peer_and_id ON messages (peer, id);"
     "PRAGMA user_version = 3;"},
    // The senders the page holds as contacts: their waiting envelopes are
    // never dropped to make room for strangers'.
    {4,
     "CREATE TABLE contacts (peer TEXT PRIMARY KEY) STRICT;"
     "PRAGMA user_version = 4;"},
    // When each received message was filed here, beside the sender's own
    // time. Messages filed before have none, and are shown as they were.
    {5,
     "ALTER TABLE messages ADD COLUMN received_at INTEGER;"
     "PRAGMA user_version = 5;"},
};

// Brings a file written by an earlier version up to the current layout, one
// step at a time, each step with its version in one transaction.
std::expected<void, std::string> upgrade(sqlite::Database& db) {
  auto version = single_int(db, "PRAGMA user_version", {});
  if (!version) return fail(version);
  for (const auto& step : upgrade_steps) {
    if (version->value_or(0) >= step.version) continue;
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx);
    // Read again inside the transaction: another connection to the file may
    // have taken this step since, and taking it twice fails.
    version = single_int(db, "PRAGMA user_version", {});
    if (!version) return fail(version);
    if (version->value_or(0) >= step.version) continue;
    if (auto ok = db.execute(step.sql); !ok) return ok;
    if (auto ok = tx->commit(); !ok) return ok;
    version = step.version;
  }
  return {};
}

}  // namespace

sqlite::Options database_options() {
  return {.name = "History database",
          // Deleted texts are overwritten, not left in free pages.
          .secure_delete = true,
          .foreign_keys = true,
          .cache_kib = 8192,
          // A search reads every page: mapped, they are not copied out of
          // the file cache each time.
          .mmap_mib = 256};
}

std::expected<sqlite::Database, std::string> open_history_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto db = sqlite::Database::open(file, database_options());
  if (!db) return fail(db);
  if (auto made = db->execute(schema); !made) return fail(made);
  if (auto upgraded = upgrade(*db); !upgraded) return fail(upgraded);
  return db;
}

}  // namespace vorn::host::history
