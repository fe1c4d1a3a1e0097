#include "host/history/history.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <utility>

#include "common/base64.hpp"
#include "sqlite/statement.hpp"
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

constexpr std::string_view key_check_text = "vorn history";
constexpr std::string_view key_check_context = "key check";

template <typename T>
std::unexpected<std::string> fail(const std::expected<T, std::string>& outcome) {
  return std::unexpected(outcome.error());
}

// Opens a text sealed under `key` for `context` into `text`; false when
// the record is damaged.
// A copy of the history key for work done outside the lock, wiped when it goes.
struct KeyCopy {
  std::vector<unsigned char> bytes;
  KeyCopy() = default;
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool open_sealed(const std::vector<unsigned char>& key, std::span<const unsigned char> sealed,
                 std::string_view context, std::string& text) {
  constexpr auto nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  if (sealed.size() < nonce_size + crypto_aead_xchacha20poly1305_ietf_ABYTES) return false;
  text.resize(sealed.size() - nonce_size - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(text.data()), &size, nullptr, sealed.data() + nonce_size,
          sealed.size() - nonce_size, reinterpret_cast<const unsigned char*>(context.data()),
          context.size(), sealed.data(), key.data()) != 0)
    return false;
  text.resize(size);
  return true;
}

// Runs `sql` with text parameters and returns the first column of the first row.
std::expected<std::optional<std::int64_t>, std::string> single_int(
    sql::Database& db, std::string_view sql, std::initializer_list<std::string_view> texts) {
  auto stmt = sql::Statement::prepare(db, sql);
  if (!stmt) return fail(stmt);
  int index = 1;
  for (auto text : texts) stmt->bind(index++, text);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return std::optional<std::int64_t>();
  return std::optional(stmt->column_int(0));
}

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
std::expected<void, std::string> upgrade(sql::Database& db) {
  auto version = single_int(db, "PRAGMA user_version", {});
  if (!version) return fail(version);
  for (const auto& step : upgrade_steps) {
    if (version->value_or(0) >= step.version) continue;
    auto tx = sql::Transaction::immediate(db);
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

// How far an own message has gone; a merge keeps the further of two.
int progress_of(std::optional<State> state) {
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
  return -1;
}

sql::Options database_options() {
  return {.name = "History database",
          // Deleted texts are overwritten, not left in free pages.
          .secure_delete = true,
          .foreign_keys = true,
          .cache_kib = 8192,
          // A search reads every page: mapped, they are not copied out of
          // the file cache each time.
          .mmap_mib = 256};
}

// A draft is sealed under its own context, so it never opens as a message.
std::string draft_context(std::string_view peer) {
  return "draft\n" + std::string(peer);
}

std::optional<State> own_state(const Message& message) {
  if (!message.sent) return std::nullopt;
  return message.state.value_or(State::sent);
}

std::expected<std::optional<State>, std::string> read_state(const sql::Row& row, int index) {
  if (row.column_null(index)) return std::optional<State>();
  auto state = state_named(row.column_text(index));
  if (!state) return std::unexpected(std::string("A history record is damaged"));
  return state;
}

// The message columns every reader asks for, in this order, after the
// columns of its own.
constexpr std::string_view message_columns =
    "id, sender, recipient, ts, sent, state, reason, received_at";

// Fills `m` but its text from the columns of `message_columns`, from `first` on.
std::expected<void, std::string> read_message_row(const sql::Row& row, int first, Message& m) {
  auto state = read_state(row, first + 5);
  if (!state) return fail(state);
  m.id = row.column_text(first);
  m.from = row.column_text(first + 1);
  m.to = row.column_text(first + 2);
  m.timestamp = row.column_int(first + 3);
  m.sent = row.column_int(first + 4) != 0;
  m.state = *state;
  m.reason = row.column_null(first + 6) ? "" : row.column_text(first + 6);
  m.received_at =
      row.column_null(first + 7) ? std::nullopt : std::optional(row.column_int(first + 7));
  return {};
}

}  // namespace

std::string_view state_name(State state) {
  switch (state) {
    case State::sending:
      return "sending";
    case State::sent:
      return "sent";
    case State::received:
      return "received";
    case State::failed:
      return "failed";
  }
  return "sent";
}

std::optional<State> state_named(std::string_view name) {
  for (auto state : {State::sending, State::sent, State::received, State::failed})
    if (state_name(state) == name) return state;
  return std::nullopt;
}

History::History(std::filesystem::path file, platform::CredentialStore& credentials, Bounds bounds,
                 Log log, Clock clock)
    : m_file(std::move(file)),
      m_credentials(credentials),
      m_bounds(bounds),
      m_log(log ? std::move(log) : Log([](std::string_view line) { std::cerr << line << '\n'; })),
      m_clock(std::move(clock)) {
  if (sodium_init() < 0) m_log("History: libsodium could not start");
}

std::int64_t History::now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<sql::Database*, std::string> History::connection() {
  if (!m_db) {
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    auto db = sql::Database::open(m_file, database_options());
    if (!db) return fail(db);
    if (auto made = db->execute(schema); !made) return fail(made);
    if (auto upgraded = upgrade(*db); !upgraded) return fail(upgraded);
    m_db.emplace(std::move(*db));
  }
  return &*m_db;
}

std::expected<const std::vector<unsigned char>*, std::string> History::key() {
  if (m_key) return &*m_key;
  auto db = connection();
  if (!db) return fail(db);
  // Another program may open the same history at the same moment. The write
  // lock comes first, so only one of them makes a key and its check, and the
  // other finds both once it has the lock.
  auto tx = (*db)->in_transaction() ? sql::Transaction::savepoint(**db)
                                    : sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  // A locked or missing keyring fails here with the credential store's own text.
  auto stored = m_credentials.get(history_key_name);
  if (!stored) return std::unexpected(stored.error());

  auto check = sql::Statement::prepare(**db, "SELECT value FROM meta WHERE name = 'key_check'");
  if (!check) return fail(check);
  auto has_check = check->step();
  if (!has_check) return fail(has_check);

  std::optional<std::string> fresh_text;
  if (*stored) {
    auto bytes = from_base64(**stored);
    if (!bytes || bytes->size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
      return std::unexpected(std::string("The history key in the credential store is damaged"));
    m_key = std::move(*bytes);
    if (*has_check) {
      const auto sealed = check->column_blob(0);
      const std::vector<unsigned char> copy(sealed.begin(), sealed.end());
      if (auto opened = unseal(copy, key_check_context); !opened) {
        m_key.reset();
        return std::unexpected(
            std::string("The history key in the credential store does not open this history"));
      }
      return &*m_key;
    }
  } else {
    // Texts sealed with a lost key stay unreadable: never start over on top of them.
    if (*has_check)
      return std::unexpected(std::string("The history key is missing from the credential store"));
    std::vector<unsigned char> fresh(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    crypto_aead_xchacha20poly1305_ietf_keygen(fresh.data());
    fresh_text = to_base64(fresh);
    m_key = std::move(fresh);
  }
  check->reset();
  const auto made = [&]() -> std::expected<void, std::string> {
    auto sealed = seal(key_check_text, key_check_context);
    if (!sealed) return fail(sealed);
    auto write =
        sql::Statement::prepare(**db, "INSERT INTO meta (name, value) VALUES ('key_check', ?)");
    if (!write) return fail(write);
    write->bind(1, *sealed);
    if (auto ok = write->run(); !ok) return fail(ok);
    // Stored while the lock is held: a key in the credential store always
    // has its check written, or about to be written by this same run.
    if (fresh_text) {
      if (auto saved = m_credentials.set(history_key_name, *fresh_text); !saved) return saved;
    }
    return tx->commit();
  }();
  if (!made) {
    m_key.reset();
    return std::unexpected(made.error());
  }
  return &*m_key;
}

std::expected<std::vector<unsigned char>, std::string> History::seal(std::string_view text,
                                                                     std::string_view context) {
  auto k = m_key ? std::expected<const std::vector<unsigned char>*, std::string>(&*m_key) : key();
  if (!k) return fail(k);
  constexpr auto nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  std::vector<unsigned char> out(nonce_size + text.size() +
                                 crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), nonce_size);
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + nonce_size, &size, reinterpret_cast<const unsigned char*>(text.data()),
      text.size(), reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr,
      out.data(), (*k)->data());
  out.resize(nonce_size + size);
  return out;
}

std::expected<std::string, std::string> History::unseal(std::span<const unsigned char> sealed,
                                                        std::string_view context) {
  auto k = m_key ? std::expected<const std::vector<unsigned char>*, std::string>(&*m_key) : key();
  if (!k) return fail(k);
  std::string text;
  if (!open_sealed(**k, sealed, context, text))
    return std::unexpected(std::string("A history record is damaged"));
  return text;
}

namespace {

std::expected<void, std::string> insert_message(sql::Database& db, std::string_view peer,
                                                const Message& message,
                                                std::span<const unsigned char> sealed,
                                                std::optional<std::string_view> envelope_id = {}) {
  auto stmt = sql::Statement::prepare(
      db,
      "INSERT INTO messages"
      " (peer, id, content, sender, recipient, ts, sent, envelope_id, state, reason, received_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer).bind(2, message.id).bind(3, sealed);
  stmt->bind(4, message.from).bind(5, message.to).bind(6, message.timestamp);
  stmt->bind(7, std::int64_t{message.sent ? 1 : 0});
  if (envelope_id) stmt->bind(8, *envelope_id);
  const auto state = own_state(message);
  if (state) stmt->bind(9, state_name(*state));
  if (state == State::failed) stmt->bind(10, message.reason);
  if (message.received_at) stmt->bind(11, *message.received_at);
  if (auto ok = stmt->run(); !ok) return fail(ok);
  return {};
}

}  // namespace

std::expected<void, std::string> History::reorder(sql::Database& db) {
  struct Row {
    std::string peer;
    std::int64_t last_at;
    std::int64_t pos;
  };
  std::vector<Row> rows;
  auto read =
      sql::Statement::prepare(db, "SELECT peer, last_at, pos FROM conversations ORDER BY pos");
  if (!read) return fail(read);
  for (auto row : read->rows()) {
    if (!row) return fail(row);
    rows.push_back({row->column_text(0), row->column_int(1), row->column_int(2)});
  }
  std::ranges::stable_sort(rows, std::ranges::greater{}, &Row::last_at);
  auto write = sql::Statement::prepare(db, "UPDATE conversations SET pos = ? WHERE peer = ?");
  if (!write) return fail(write);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].pos == static_cast<std::int64_t>(i)) continue;
    write->bind(1, static_cast<std::int64_t>(i)).bind(2, rows[i].peer);
    if (auto ok = write->run(); !ok) return fail(ok);
  }
  return {};
}

// Adds the message and updates its conversation; the caller puts the
// conversations back in order once it has added all it adds.
std::expected<void, std::string> History::append_locked(
    sql::Database& db, std::string_view peer, const Message& message,
    std::optional<std::string_view> envelope_id) {
  auto sealed = seal(message.content, peer);
  if (!sealed) return fail(sealed);
  if (auto ok = insert_message(db, peer, message, *sealed, envelope_id); !ok) return ok;
  auto last = seal(message.content, peer);
  if (!last) return fail(last);
  // A new conversation joins at the end, then takes its place by time.
  auto upsert = sql::Statement::prepare(
      db,
      "INSERT INTO conversations (peer, last_message, last_at, unread, pos)"
      " VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(pos), -1) + 1 FROM conversations))"
      " ON CONFLICT (peer) DO UPDATE SET last_message = ?2, last_at = ?3, unread = unread + ?4");
  if (!upsert) return fail(upsert);
  upsert->bind(1, peer).bind(2, *last).bind(3, message.received_at.value_or(message.timestamp));
  upsert->bind(4, std::int64_t{message.sent ? 0 : 1});
  if (auto ok = upsert->run(); !ok) return fail(ok);
  return {};
}

std::expected<void, std::string> History::append(std::string_view peer, const Message& message) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  if (auto k = key(); !k) return fail(k);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  if (auto ok = append_locked(**db, peer, message); !ok) return ok;
  if (auto ok = reorder(**db); !ok) return ok;
  return tx->commit();
}

std::expected<std::vector<Conversation>, std::string> History::conversations() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(
      **db,
      "SELECT c.peer, c.last_message, c.last_at, c.unread,"
      " (SELECT state FROM messages m WHERE m.peer = c.peer ORDER BY m.seq DESC LIMIT 1), d.text"
      " FROM conversations c LEFT JOIN drafts d ON d.peer = c.peer ORDER BY c.pos");
  if (!stmt) return fail(stmt);
  std::vector<Conversation> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    Conversation c{row->column_text(0), {}, row->column_int(2), row->column_int(3), {}, {}};
    auto text = unseal(row->column_blob(1), c.peer);
    if (!text) return fail(text);
    c.last_message = std::move(*text);
    auto state = read_state(*row, 4);
    if (!state) return fail(state);
    c.last_state = *state;
    if (!row->column_null(5)) {
      auto draft = unseal(row->column_blob(5), draft_context(c.peer));
      if (!draft) return fail(draft);
      c.draft = std::move(*draft);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<Page, std::string> History::messages(std::string_view peer,
                                                   std::optional<std::int64_t> before,
                                                   std::size_t limit) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt =
      sql::Statement::prepare(**db, "SELECT seq, content, " + std::string(message_columns) +
                                        " FROM messages"
                                        " WHERE peer = ? AND seq < ? ORDER BY seq DESC LIMIT ?");
  if (!stmt) return fail(stmt);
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
    auto text = unseal(row->column_blob(1), peer);
    if (!text) return fail(text);
    oldest = row->column_int(0);
    Message m;
    if (auto ok = read_message_row(*row, 2, m); !ok) return fail(ok);
    m.content = std::move(*text);
    page.messages.push_back(std::move(m));
  }
  std::ranges::reverse(page.messages);
  return page;
}

std::expected<LaterPage, std::string> History::messages_after(std::string_view peer,
                                                              std::int64_t after,
                                                              std::size_t limit) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(**db, "SELECT seq, content, " + std::string(message_columns) +
                                                " FROM messages"
                                                " WHERE peer = ? AND seq > ? ORDER BY seq LIMIT ?");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer).bind(2, after).bind(3, static_cast<std::int64_t>(limit) + 1);
  LaterPage page;
  std::int64_t newest = 0;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    if (page.messages.size() == limit) {
      page.newer = newest;
      break;
    }
    auto text = unseal(row->column_blob(1), peer);
    if (!text) return fail(text);
    newest = row->column_int(0);
    Message m;
    if (auto ok = read_message_row(*row, 2, m); !ok) return fail(ok);
    m.content = std::move(*text);
    page.messages.push_back(std::move(m));
  }
  return page;
}

std::expected<Findings, std::string> History::search(std::string_view query,
                                                     std::optional<std::string_view> peer,
                                                     std::optional<std::int64_t> before,
                                                     std::size_t limit,
                                                     const std::function<bool()>& cancelled) {
  // Enough texts per batch that reading them costs little beside opening
  // them, few enough that other calls wait only a moment for the lock.
  constexpr std::int64_t batch_size = 4096;
  Matcher matcher(query);
  Findings out;
  if (matcher.empty() || limit == 0) return out;
  // The texts are opened outside the lock, with a copy of the key.
  KeyCopy key_copy;
  {
    std::scoped_lock lock(m_mutex);
    auto k = key();
    if (!k) return fail(k);
    key_copy.bytes = **k;
  }

  // Once the texts were opened into memory, a search reads them there.
  bool indexed = false;
  {
    std::scoped_lock index_lock(m_index_mutex);
    if (m_index && m_index_deletions != m_deletions.load()) m_index.reset();
    if (m_index) {
      indexed = true;
      if (auto ok = catch_up(*m_index, key_copy.bytes, cancelled); !ok) return fail(ok);
      const bool whole = m_index->scan(
          peer, before.value_or(INT64_MAX),
          [&](std::string_view folded) { return matcher.matches_folded(folded); },
          [&](std::int64_t seq, std::string_view found_peer) {
            out.found.push_back({seq, std::string(found_peer), {}, {}});
            if (out.found.size() < limit) return true;
            out.older = seq;
            return false;
          },
          cancelled);
      out.cancelled = !whole || (cancelled && cancelled());
    }
  }

  // One batch's rows: the sealed texts back to back, and each row's place,
  // conversation (an index into `peers`) and end in `sealed`.
  struct Row {
    std::int64_t seq;
    std::size_t peer;
    std::size_t end;
  };
  std::vector<unsigned char> sealed;
  std::vector<Row> rows;
  std::vector<std::string> peers;
  // What one part of a batch found; a damaged record fails the search.
  struct Part {
    std::vector<Found> found;
    bool damaged = false;
  };
  const std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<Matcher> helper_matchers(parts - 1, matcher);
  std::int64_t cursor = before.value_or(INT64_MAX);
  while (!indexed) {
    if (cancelled && cancelled()) {
      out.cancelled = true;
      break;
    }
    sealed.clear();
    rows.clear();
    {
      std::scoped_lock lock(m_mutex);
      auto db = connection();
      if (!db) return fail(db);
      auto stmt = sql::Statement::prepare(
          **db, peer ? "SELECT seq, peer, content FROM messages WHERE peer = ?1 AND seq < ?2"
                       " ORDER BY seq DESC LIMIT ?3"
                     : "SELECT seq, peer, content FROM messages WHERE seq < ?2"
                       " ORDER BY seq DESC LIMIT ?3");
      if (!stmt) return fail(stmt);
      if (peer) stmt->bind(1, *peer);
      stmt->bind(2, cursor).bind(3, batch_size);
      for (auto row : stmt->rows()) {
        if (!row) return fail(row);
        const auto name = row->column_view(1);
        auto known = std::ranges::find(peers, name);
        if (known == peers.end()) known = peers.emplace(peers.end(), name);
        const auto blob = row->column_blob(2);
        sealed.insert(sealed.end(), blob.begin(), blob.end());
        rows.push_back(
            {row->column_int(0), static_cast<std::size_t>(known - peers.begin()), sealed.size()});
      }
    }
    // The batch in as many parts as there are cores to open texts on, the
    // newest part on this thread; the parts' finds are taken in order.
    const std::size_t part_count = std::min(parts, std::max<std::size_t>(1, rows.size() / 256));
    std::vector<Part> results(part_count);
    const auto run_part = [&](std::size_t index, Matcher& part_matcher) {
      const auto from = rows.size() * index / part_count;
      const auto to = rows.size() * (index + 1) / part_count;
      auto& result = results[index];
      std::string opened;
      for (auto i = from; i < to && result.found.size() < limit; ++i) {
        const auto& row = rows[i];
        const auto start = i == 0 ? 0 : rows[i - 1].end;
        const std::span<const unsigned char> content(sealed.data() + start, row.end - start);
        if (!open_sealed(key_copy.bytes, content, peers[row.peer], opened)) {
          result.damaged = true;
          break;
        }
        if (!part_matcher.matches(opened)) continue;
        Message message;
        message.content = opened;
        result.found.push_back(
            {row.seq, peers[row.peer], std::move(message), part_matcher.snippet(opened)});
      }
      sodium_memzero(opened.data(), opened.size());
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t index = 1; index < part_count; ++index)
        helpers.emplace_back([&, index] { run_part(index, helper_matchers[index - 1]); });
      run_part(0, matcher);
    }
    for (auto& result : results) {
      if (result.damaged) return std::unexpected(std::string("A history record is damaged"));
      for (auto& found : result.found) {
        out.found.push_back(std::move(found));
        if (out.found.size() == limit) break;
      }
      if (out.found.size() == limit) {
        out.older = out.found.back().seq;
        break;
      }
    }
    if (out.older || rows.size() < static_cast<std::size_t>(batch_size)) break;
    cursor = rows.back().seq;
  }
  sodium_memzero(sealed.data(), sealed.size());
  // Whoever searched once is likely to again: the texts go into memory now,
  // after this answer's work rather than competing with it.
  if (!indexed && !out.cancelled) start_search_index();

  // The rest of each found message, read once it is known to be wanted.
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(
      **db, "SELECT " + std::string(message_columns) + ", content FROM messages WHERE seq = ?");
  if (!stmt) return fail(stmt);
  std::string opened;
  for (auto& found : out.found) {
    stmt->reset();
    stmt->bind(1, found.seq);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) {
      found.seq = 0;  // removed since it was found; dropped below
      continue;
    }
    auto& m = found.message;
    if (auto ok = read_message_row(sql::Row(*stmt), 0, m); !ok) return fail(ok);
    if (m.content.empty()) {
      // Found in the index, which keeps only folded words: the text itself.
      if (!open_sealed(key_copy.bytes, stmt->column_blob(8), found.peer, opened))
        return std::unexpected(std::string("A history record is damaged"));
      m.content = opened;
      found.snippet = matcher.snippet(opened);
    }
  }
  sodium_memzero(opened.data(), opened.size());
  std::erase_if(out.found, [](const Found& f) { return f.seq == 0; });
  return out;
}

std::expected<void, std::string> History::catch_up(SearchIndex& index,
                                                   const std::vector<unsigned char>& key,
                                                   const std::function<bool()>& cancelled) {
  constexpr std::int64_t batch_size = 4096;
  struct Row {
    std::int64_t seq;
    std::string peer;
    std::vector<unsigned char> sealed;
  };
  std::vector<Row> rows;
  Matcher folder("");
  std::string opened;
  for (;;) {
    if (cancelled && cancelled()) return {};
    rows.clear();
    {
      std::scoped_lock lock(m_mutex);
      auto db = connection();
      if (!db) return fail(db);
      auto stmt = sql::Statement::prepare(
          **db, "SELECT seq, peer, content FROM messages WHERE seq > ? ORDER BY seq LIMIT ?");
      if (!stmt) return fail(stmt);
      stmt->bind(1, index.newest()).bind(2, batch_size);
      for (auto row : stmt->rows()) {
        if (!row) return fail(row);
        const auto blob = row->column_blob(2);
        rows.push_back({row->column_int(0), std::string(row->column_view(1)),
                        std::vector<unsigned char>(blob.begin(), blob.end())});
      }
    }
    for (const auto& row : rows) {
      if (!open_sealed(key, row.sealed, row.peer, opened))
        return std::unexpected(std::string("A history record is damaged"));
      index.add(row.seq, row.peer, folder.folded(opened));
    }
    sodium_memzero(opened.data(), opened.size());
    if (rows.size() < static_cast<std::size_t>(batch_size)) return {};
  }
}

std::expected<void, std::string> History::build_search_index(
    const std::function<bool()>& cancelled) {
  const auto deletions = m_deletions.load();
  KeyCopy key_copy;
  {
    std::scoped_lock lock(m_mutex);
    auto k = key();
    if (!k) return fail(k);
    key_copy.bytes = **k;
  }
  SearchIndex index;
  if (auto ok = catch_up(index, key_copy.bytes, cancelled); !ok) return ok;
  if (cancelled && cancelled()) return {};
  index.compact();
  std::scoped_lock index_lock(m_index_mutex);
  // Built while something was deleted: it may hold what is gone.
  if (deletions != m_deletions.load()) return {};
  m_index = std::move(index);
  m_index_deletions = deletions;
  return {};
}

void History::drop_search_index() {
  // Taken after m_mutex is let go: the index's lock always comes first.
  std::scoped_lock index_lock(m_index_mutex);
  if (m_index && m_index_deletions != m_deletions.load()) m_index.reset();
}

std::size_t History::search_index_bytes() {
  std::scoped_lock index_lock(m_index_mutex);
  return m_index ? m_index->bytes() : 0;
}

void History::start_search_index() {
  if (m_index_building.exchange(true)) return;
  // Moving in a new thread joins the last one, which has ended.
  m_index_builder = std::jthread([this](std::stop_token stop) {
    if (auto built = build_search_index([&stop] { return stop.stop_requested(); }); !built)
      m_log("History: the search index was not built: " + built.error());
    m_index_building = false;
  });
}

std::expected<bool, std::string> History::mark_read(std::string_view peer) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(
      **db, "UPDATE conversations SET unread = 0 WHERE peer = ? AND unread > 0");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer);
  auto changed = stmt->run();
  if (!changed) return fail(changed);
  return *changed > 0;
}

std::expected<bool, std::string> History::mark_unread(std::string_view peer) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(
      **db, "UPDATE conversations SET unread = 1 WHERE peer = ? AND unread = 0");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer);
  auto changed = stmt->run();
  if (!changed) return fail(changed);
  return *changed > 0;
}

std::expected<void, std::string> History::remove_conversation(std::string_view peer) {
  std::unique_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  // What was queued for the peer goes too: a deleted message is never sent.
  for (auto sql :
       {"DELETE FROM conversations WHERE peer = ?", "DELETE FROM messages WHERE peer = ?",
        "DELETE FROM outbox WHERE peer = ?", "DELETE FROM drafts WHERE peer = ?"}) {
    auto stmt = sql::Statement::prepare(**db, sql);
    if (!stmt) return fail(stmt);
    stmt->bind(1, peer);
    if (auto ok = stmt->run(); !ok) return fail(ok);
  }
  if (auto ok = reorder(**db); !ok) return ok;
  ++m_deletions;
  if (auto ok = tx->commit(); !ok) return ok;
  auto forgotten = forget_deleted(**db);
  lock.unlock();
  drop_search_index();
  return forgotten;
}

// secure_delete overwrites the freed rows in the database, but the log still
// holds the pages as they were before: they go once the log is folded in and
// emptied.
std::expected<void, std::string> History::forget_deleted(sql::Database& db) {
  return db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::expected<void, std::string> History::clear() {
  std::unique_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  if (auto ok =
          (*db)->execute("DELETE FROM conversations; DELETE FROM messages; DELETE FROM pending;"
                         " DELETE FROM outbox; DELETE FROM drafts; DELETE FROM contacts;");
      !ok)
    return ok;
  ++m_deletions;
  if (auto ok = tx->commit(); !ok) return ok;
  auto forgotten = forget_deleted(**db);
  lock.unlock();
  drop_search_index();
  return forgotten;
}

std::expected<Imported, std::string> History::import(
    const std::optional<std::vector<Conversation>>& conversations,
    const std::optional<std::vector<PeerMessages>>& messages) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  if (auto k = key(); !k) return fail(k);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  Imported result;
  const auto already = [&](std::string_view flag) -> std::expected<bool, std::string> {
    auto found = single_int(**db, "SELECT count(*) FROM meta WHERE name = ?", {flag});
    if (!found) return fail(found);
    return found->value_or(0) > 0;
  };
  const auto mark = [&](std::string_view flag) -> std::expected<void, std::string> {
    auto stmt = sql::Statement::prepare(**db, "INSERT INTO meta (name, value) VALUES (?, x'01')");
    if (!stmt) return fail(stmt);
    stmt->bind(1, flag);
    if (auto ok = stmt->run(); !ok) return fail(ok);
    return {};
  };
  const auto count = [&](std::string_view table) -> std::expected<std::int64_t, std::string> {
    auto found = single_int(**db, "SELECT count(*) FROM " + std::string(table), {});
    if (!found) return fail(found);
    return found->value_or(0);
  };

  if (conversations) {
    auto done = already("imported_conversations");
    if (!done) return fail(done);
    if (*done) {
      result.done_before = true;
    } else {
      auto before = count("conversations");
      if (!before) return fail(before);
      auto stmt = sql::Statement::prepare(
          **db,
          "INSERT INTO conversations (peer, last_message, last_at, unread, pos)"
          " VALUES (?, ?, ?, ?, (SELECT coalesce(max(pos), -1) + 1 FROM conversations))"
          " ON CONFLICT (peer) DO NOTHING");
      if (!stmt) return fail(stmt);
      std::int64_t written = 0;
      for (const auto& c : *conversations) {
        auto sealed = seal(c.last_message, c.peer);
        if (!sealed) return fail(sealed);
        stmt->bind(1, c.peer).bind(2, *sealed).bind(3, c.last_at).bind(4, c.unread);
        auto changed = stmt->run();
        if (!changed) return fail(changed);
        written += *changed;
      }
      auto after = count("conversations");
      if (!after) return fail(after);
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
      for (const auto& list : *messages) {
        for (const auto& m : list.messages) {
          auto sealed = seal(m.content, list.peer);
          if (!sealed) return fail(sealed);
          if (auto ok = insert_message(**db, list.peer, m, *sealed); !ok) return fail(ok);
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

std::expected<sql::Database, std::string> History::side_connection() {
  {
    std::scoped_lock lock(m_mutex);
    if (auto k = key(); !k) return fail(k);
  }
  // The key never changes once loaded, so it is read without the lock below.
  return sql::Database::open(m_file, database_options());
}

std::expected<std::int64_t, std::string> History::message_count() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto found = single_int(**db, "SELECT count(*) FROM messages", {});
  if (!found) return fail(found);
  return found->value_or(0);
}

std::expected<void, std::string> History::walk(const ConversationVisitor& on_conversation,
                                               const MessageVisitor& on_message,
                                               const ExtraVisitor& on_extra) {
  auto db = side_connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::deferred(*db);
  if (!tx) return fail(tx);
  auto conversations = sql::Statement::prepare(
      *db, "SELECT peer, last_message, last_at, unread FROM conversations ORDER BY pos");
  if (!conversations) return fail(conversations);
  for (auto row : conversations->rows()) {
    if (!row) return fail(row);
    Conversation c{row->column_text(0), {}, row->column_int(2), row->column_int(3), {}, {}};
    auto text = unseal(row->column_blob(1), c.peer);
    if (!text) return fail(text);
    c.last_message = std::move(*text);
    if (auto ok = on_conversation(c); !ok) return ok;
  }
  auto messages = sql::Statement::prepare(
      *db, "SELECT peer, content, " + std::string(message_columns) + " FROM messages ORDER BY seq");
  if (!messages) return fail(messages);
  Message m;
  for (auto row : messages->rows()) {
    if (!row) return fail(row);
    const auto peer = row->column_text(0);
    auto text = unseal(row->column_blob(1), peer);
    if (!text) return fail(text);
    if (auto ok = read_message_row(*row, 2, m); !ok) return fail(ok);
    m.content = std::move(*text);
    if (auto ok = on_message(peer, m); !ok) return ok;
  }
  if (!on_extra) return {};
  auto drafts = sql::Statement::prepare(*db, "SELECT peer, text FROM drafts ORDER BY peer");
  if (!drafts) return fail(drafts);
  for (auto row : drafts->rows()) {
    if (!row) return fail(row);
    Draft d{row->column_text(0), {}};
    auto text = unseal(row->column_blob(1), draft_context(d.peer));
    if (!text) return fail(text);
    d.text = std::move(*text);
    if (auto ok = on_extra(d); !ok) return ok;
  }
  auto outbox = sql::Statement::prepare(*db, "SELECT peer, id, envelope FROM outbox ORDER BY seq");
  if (!outbox) return fail(outbox);
  for (auto row : outbox->rows()) {
    if (!row) return fail(row);
    if (auto ok = on_extra(Outgoing{row->column_text(0), row->column_text(1), row->column_text(2)});
        !ok)
      return ok;
  }
  return {};
}

std::expected<Merged, std::string> History::merge(const MergeSource& source) {
  auto db = side_connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(*db);
  if (!tx) return fail(tx);
  // A later summary wins; the unread count never drops below what either side had.
  auto upsert = sql::Statement::prepare(
      *db,
      "INSERT INTO conversations (peer, last_message, last_at, unread, pos)"
      " VALUES (?1, ?2, ?3, ?4, (SELECT coalesce(max(pos), -1) + 1 FROM conversations))"
      " ON CONFLICT (peer) DO UPDATE SET last_message = ?2, last_at = ?3,"
      " unread = max(unread, ?4) WHERE ?3 > last_at");
  auto has_message = sql::Statement::prepare(
      *db, "SELECT seq, sent, state FROM messages WHERE peer = ? AND id = ? LIMIT 1");
  auto restate =
      sql::Statement::prepare(*db, "UPDATE messages SET state = ?, reason = ? WHERE seq = ?");
  auto draft = sql::Statement::prepare(
      *db, "INSERT INTO drafts (peer, text) VALUES (?, ?) ON CONFLICT (peer) DO NOTHING");
  // Only while its message still waits: one that went out needs no second push.
  auto queue = sql::Statement::prepare(
      *db,
      "INSERT INTO outbox (peer, id, envelope) SELECT ?1, ?2, ?3 WHERE EXISTS"
      " (SELECT 1 FROM messages WHERE peer = ?1 AND id = ?2 AND sent = 1"
      " AND state IN ('sending', 'failed')) ON CONFLICT (peer, id) DO NOTHING");
  auto has_conversation =
      sql::Statement::prepare(*db, "SELECT 1 FROM conversations WHERE peer = ?");
  auto insert = sql::Statement::prepare(
      *db,
      "INSERT INTO messages"
      " (peer, id, content, sender, recipient, ts, sent, state, reason, received_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!upsert) return fail(upsert);
  if (!has_message) return fail(has_message);
  if (!restate) return fail(restate);
  if (!draft) return fail(draft);
  if (!queue) return fail(queue);
  if (!has_conversation) return fail(has_conversation);
  if (!insert) return fail(insert);

  Merged merged;
  const auto merge_conversation = [&](const Conversation& c) -> std::expected<void, std::string> {
    auto sealed = seal(c.last_message, c.peer);
    if (!sealed) return fail(sealed);
    upsert->bind(1, c.peer).bind(2, *sealed).bind(3, c.last_at).bind(4, c.unread);
    auto changed = upsert->run();
    if (!changed) return fail(changed);
    merged.conversations += *changed;
    return {};
  };
  // The peer last seen to have its conversation: a peer's messages mostly come in a row.
  std::string known_peer;
  const auto merge_message = [&](const PeerMessage& item) -> std::expected<void, std::string> {
    has_message->reset();
    has_message->bind(1, item.peer).bind(2, item.message.id);
    auto found = has_message->step();
    if (!found) return fail(found);
    if (*found) {
      const auto seq = has_message->column_int(0);
      const bool own = has_message->column_int(1) != 0;
      auto here = read_state(sql::Row(*has_message), 2);
      has_message->reset();
      if (!here) return fail(here);
      const auto there = own_state(item.message);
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
    // A message needs its conversation, or it would never be listed.
    if (item.peer != known_peer) {
      has_conversation->reset();
      has_conversation->bind(1, item.peer);
      auto listed = has_conversation->step();
      if (!listed) return fail(listed);
      has_conversation->reset();
      if (!*listed) {
        if (auto ok = merge_conversation({item.peer,
                                          item.message.content,
                                          item.message.received_at.value_or(item.message.timestamp),
                                          0,
                                          {},
                                          {}});
            !ok)
          return ok;
      }
      known_peer = item.peer;
    }
    auto sealed = seal(item.message.content, item.peer);
    if (!sealed) return fail(sealed);
    insert->bind(1, item.peer).bind(2, item.message.id).bind(3, *sealed);
    insert->bind(4, item.message.from).bind(5, item.message.to).bind(6, item.message.timestamp);
    insert->bind(7, std::int64_t{item.message.sent ? 1 : 0});
    const auto state = own_state(item.message);
    if (state) insert->bind(8, state_name(*state));
    if (state == State::failed) insert->bind(9, item.message.reason);
    if (item.message.received_at) insert->bind(10, *item.message.received_at);
    if (auto ok = insert->run(); !ok) return fail(ok);
    insert->reset();
    ++merged.messages;
    return {};
  };
  const auto merge_draft = [&](const Draft& d) -> std::expected<void, std::string> {
    auto sealed = seal(d.text, draft_context(d.peer));
    if (!sealed) return fail(sealed);
    draft->bind(1, d.peer).bind(2, *sealed);
    if (auto ok = draft->run(); !ok) return fail(ok);
    return {};
  };
  const auto merge_outgoing = [&](const Outgoing& o) -> std::expected<void, std::string> {
    queue->bind(1, o.peer).bind(2, o.id).bind(3, o.envelope);
    if (auto ok = queue->run(); !ok) return fail(ok);
    return {};
  };

  for (;;) {
    auto item = source();
    if (!item) return fail(item);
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
  if (merged.conversations > 0) {
    if (auto ok = reorder(*db); !ok) return fail(ok);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return merged;
}

std::expected<std::vector<std::int64_t>, std::string> History::keep_pending(
    const std::vector<std::pair<std::string, std::string>>& sender_and_envelope) {
  std::vector<std::int64_t> kept;
  if (sender_and_envelope.empty()) return kept;
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  auto insert = sql::Statement::prepare(
      **db, "INSERT INTO pending (sender, envelope) VALUES (?, ?) RETURNING seq");
  if (!insert) return fail(insert);
  std::vector<std::string> senders;
  for (const auto& [sender, envelope] : sender_and_envelope) {
    insert->reset();
    insert->bind(1, sender).bind(2, envelope);
    auto row = insert->step();
    if (!row) return std::unexpected(row.error());
    if (*row) kept.push_back(insert->column_int(0));
    if (auto done = insert->step(); !done) return std::unexpected(done.error());
    if (std::ranges::find(senders, sender) == senders.end()) senders.push_back(sender);
  }

  // Oldest first: an envelope that waited longest makes room for the newest.
  // Bytes count as well as envelopes, or a few huge ones would fill the disk.
  // The bounds in all count strangers only: whoever knows our key can send,
  // and that must never push out what a contact sent. A contact's own
  // traffic is still bounded per sender.
  const auto drop_oldest = [&](std::string_view where, std::optional<std::string_view> sender,
                               std::size_t bound,
                               std::size_t byte_bound) -> std::expected<void, std::string> {
    // Another device of one's own identity is no stranger either.
    const std::string filter =
        sender ? " WHERE sender = ?1"
               : " WHERE sender NOT IN (SELECT peer FROM contacts) AND sender <> ?1";
    auto totals = sql::Statement::prepare(
        **db,
        "SELECT count(*), coalesce(sum(length(CAST(envelope AS BLOB))), 0) FROM pending" + filter);
    if (!totals) return fail(totals);
    totals->bind(1, sender ? *sender : m_own_identity);
    if (auto row = totals->step(); !row) return fail(row);
    auto excess = totals->column_int(0) - static_cast<std::int64_t>(bound);
    auto excess_bytes = totals->column_int(1) - static_cast<std::int64_t>(byte_bound);
    if (excess <= 0 && excess_bytes <= 0) return {};
    auto oldest = sql::Statement::prepare(
        **db, "SELECT seq, sender, length(CAST(envelope AS BLOB)) FROM pending" + filter +
                  " ORDER BY seq");
    if (!oldest) return fail(oldest);
    oldest->bind(1, sender ? *sender : m_own_identity);
    std::vector<std::pair<std::int64_t, std::string>> victims;
    while (excess > 0 || excess_bytes > 0) {
      auto row = oldest->step();
      if (!row) return fail(row);
      if (!*row) break;
      victims.emplace_back(oldest->column_int(0), oldest->column_text(1));
      --excess;
      excess_bytes -= oldest->column_int(2);
    }
    oldest->reset();
    auto remove = sql::Statement::prepare(**db, "DELETE FROM pending WHERE seq = ?");
    if (!remove) return fail(remove);
    for (const auto& [seq, from] : victims) {
      remove->bind(1, seq);
      if (auto ok = remove->run(); !ok) return fail(ok);
      m_log("History: dropped the oldest waiting envelope from " + from + " (" +
            std::string(where) + " holds at most " + std::to_string(bound) + " envelopes, " +
            std::to_string(byte_bound) + " bytes)");
    }
    return {};
  };
  for (const auto& sender : senders) {
    if (auto ok = drop_oldest("one sender", sender, m_bounds.per_sender, m_bounds.per_sender_bytes);
        !ok)
      return std::unexpected(ok.error());
  }
  if (auto ok = drop_oldest("the waiting list of strangers", std::nullopt, m_bounds.total,
                            m_bounds.total_bytes);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  return kept;
}

std::expected<void, std::string> History::set_contacts(std::span<const std::string> peers) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  if (auto ok = (*db)->execute("DELETE FROM contacts"); !ok) return ok;
  auto insert = sql::Statement::prepare(**db, "INSERT OR IGNORE INTO contacts (peer) VALUES (?)");
  if (!insert) return fail(insert);
  for (const auto& peer : peers) {
    insert->bind(1, peer);
    if (auto ok = insert->run(); !ok) return fail(ok);
  }
  return tx->commit();
}

void History::set_own_identity(std::string identity) {
  std::scoped_lock lock(m_mutex);
  m_own_identity = std::move(identity);
}

std::expected<std::vector<std::string>, std::string> History::contacts() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(**db, "SELECT peer FROM contacts");
  if (!stmt) return fail(stmt);
  std::vector<std::string> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    out.push_back(row->column_text(0));
  }
  return out;
}

std::expected<std::vector<Pending>, std::string> History::pending(
    std::int64_t after, std::size_t limit, const std::optional<std::vector<std::string>>& senders) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(
      **db, std::string("SELECT seq, sender, envelope FROM pending WHERE seq > ?1") +
                (senders ? " AND sender IN (SELECT value FROM json_each(?3))" : "") +
                " ORDER BY seq LIMIT ?2");
  if (!stmt) return fail(stmt);
  stmt->bind(1, after).bind(2, limit > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(limit));
  if (senders) stmt->bind(3, nlohmann::json(*senders).dump());
  std::vector<Pending> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    out.push_back({row->column_int(0), row->column_text(1), row->column_text(2)});
  }
  return out;
}

std::expected<std::vector<bool>, std::string> History::file_pending(
    std::span<const Filing> filings) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  if (auto k = key(); !k) return fail(k);
  // Filing need not wait for the disk: the envelopes leave the waiting list
  // in the same transaction, so a filing lost to a power cut is simply
  // filed again. What came from a relay (keep_pending) waits for the disk.
  if (auto ok = (*db)->execute("PRAGMA synchronous=NORMAL"); !ok) return fail(ok);
  const auto filed = [&]() -> std::expected<std::vector<bool>, std::string> {
    auto tx = sql::Transaction::immediate(**db);
    if (!tx) return fail(tx);
    auto remove = sql::Statement::prepare(**db, "DELETE FROM pending WHERE seq = ?");
    if (!remove) return fail(remove);
    std::vector<bool> out;
    out.reserve(filings.size());
    bool added = false;
    for (const auto& filing : filings) {
      remove->bind(1, filing.seq);
      auto removed = remove->run();
      if (!removed) return fail(removed);
      if (*removed == 0) {
        out.push_back(false);
        continue;
      }
      auto repeat =
          single_int(**db, "SELECT count(*) FROM messages WHERE sender = ? AND envelope_id = ?",
                     {filing.message.from, filing.envelope_id});
      if (!repeat) return fail(repeat);
      if (repeat->value_or(0) > 0) {
        out.push_back(false);
        continue;
      }
      Message message = filing.message;
      message.received_at = now();
      if (auto ok = append_locked(**db, filing.peer, message, filing.envelope_id); !ok)
        return fail(ok);
      out.push_back(true);
      added = true;
    }
    if (added) {
      if (auto ok = reorder(**db); !ok) return fail(ok);
    }
    checkpoint("filing");
    if (auto ok = tx->commit(); !ok) return fail(ok);
    checkpoint("filed");
    return out;
  }();
  if (auto ok = (*db)->execute("PRAGMA synchronous=FULL"); !ok) return fail(ok);
  return filed;
}

std::expected<bool, std::string> History::drop_pending(std::int64_t seq) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto remove = sql::Statement::prepare(**db, "DELETE FROM pending WHERE seq = ?");
  if (!remove) return fail(remove);
  remove->bind(1, seq);
  auto removed = remove->run();
  if (!removed) return fail(removed);
  return *removed > 0;
}

std::expected<bool, std::string> History::enqueue(std::string_view peer, const Outgoing& envelope,
                                                  const std::optional<Message>& message,
                                                  const std::optional<std::string>& draft) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  if (auto k = key(); !k) return fail(k);
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  auto known = single_int(**db,
                          "SELECT (SELECT count(*) FROM outbox WHERE peer = ?1 AND id = ?2)"
                          " + (SELECT count(*) FROM messages WHERE peer = ?1 AND id = ?2"
                          " AND sent = 1)",
                          {peer, envelope.id});
  if (!known) return fail(known);
  if (known->value_or(0) > 0) return false;
  auto insert =
      sql::Statement::prepare(**db, "INSERT INTO outbox (peer, id, envelope) VALUES (?, ?, ?)");
  if (!insert) return fail(insert);
  insert->bind(1, peer).bind(2, envelope.id).bind(3, envelope.envelope);
  if (auto ok = insert->run(); !ok) return fail(ok);
  if (message) {
    Message queued = *message;
    queued.state = State::sending;
    queued.reason.clear();
    if (auto ok = append_locked(**db, peer, queued); !ok) return fail(ok);
    if (auto ok = reorder(**db); !ok) return fail(ok);
  }
  if (draft) {
    if (auto ok = set_draft_locked(**db, peer, *draft); !ok) return fail(ok);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return true;
}

std::expected<std::vector<Outgoing>, std::string> History::outbox() {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(**db, "SELECT peer, id, envelope FROM outbox ORDER BY seq");
  if (!stmt) return fail(stmt);
  std::vector<Outgoing> out;
  for (auto row : stmt->rows()) {
    if (!row) return fail(row);
    out.push_back({row->column_text(0), row->column_text(1), row->column_text(2)});
  }
  return out;
}

std::expected<std::vector<bool>, std::string> History::mark(std::string_view peer,
                                                            std::span<const std::string> ids,
                                                            State state, std::string_view reason) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  // Which states each step may leave: a state never goes back.
  const char* from = "";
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
  auto update = sql::Statement::prepare(
      **db, std::string("UPDATE messages SET state = ?3, reason = ?4"
                        " WHERE peer = ?1 AND id = ?2 AND sent = 1 AND state IN ") +
                from);
  if (!update) return fail(update);
  // A receipt takes out only what it names among one's own messages; a
  // relay's confirmation takes out any envelope it confirmed.
  auto remove = sql::Statement::prepare(
      **db, state == State::received
                ? "DELETE FROM outbox WHERE peer = ?1 AND id = ?2 AND EXISTS"
                  " (SELECT 1 FROM messages WHERE peer = ?1 AND id = ?2 AND sent = 1)"
                : "DELETE FROM outbox WHERE peer = ?1 AND id = ?2");
  if (!remove) return fail(remove);
  const bool leaves_outbox = state == State::sent || state == State::received;
  auto tx = sql::Transaction::immediate(**db);
  if (!tx) return fail(tx);
  std::vector<bool> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    update->reset();
    update->bind(1, peer).bind(2, id).bind(3, state_name(state));
    if (state == State::failed) update->bind(4, reason);
    auto updated = update->run();
    if (!updated) return fail(updated);
    bool changed = *updated > 0;
    if (leaves_outbox) {
      remove->bind(1, peer).bind(2, id);
      auto removed = remove->run();
      if (!removed) return fail(removed);
      changed = changed || *removed > 0;
    }
    out.push_back(changed);
  }
  if (auto ok = tx->commit(); !ok) return fail(ok);
  return out;
}

std::expected<void, std::string> History::set_draft_locked(sql::Database& db, std::string_view peer,
                                                           std::string_view text) {
  if (text.empty()) {
    auto remove = sql::Statement::prepare(db, "DELETE FROM drafts WHERE peer = ?");
    if (!remove) return fail(remove);
    remove->bind(1, peer);
    if (auto ok = remove->run(); !ok) return fail(ok);
    return {};
  }
  auto sealed = seal(text, draft_context(peer));
  if (!sealed) return fail(sealed);
  auto write = sql::Statement::prepare(
      db,
      "INSERT INTO drafts (peer, text) VALUES (?1, ?2) ON CONFLICT (peer) DO UPDATE SET text = ?2");
  if (!write) return fail(write);
  write->bind(1, peer).bind(2, *sealed);
  if (auto ok = write->run(); !ok) return fail(ok);
  return {};
}

std::expected<void, std::string> History::set_draft(std::string_view peer, std::string_view text) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  if (auto k = key(); !k) return fail(k);
  return set_draft_locked(**db, peer, text);
}

std::expected<std::optional<std::string>, std::string> History::draft(std::string_view peer) {
  std::scoped_lock lock(m_mutex);
  auto db = connection();
  if (!db) return fail(db);
  auto stmt = sql::Statement::prepare(**db, "SELECT text FROM drafts WHERE peer = ?");
  if (!stmt) return fail(stmt);
  stmt->bind(1, peer);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (!*row) return std::optional<std::string>();
  auto text = unseal(stmt->column_blob(0), draft_context(peer));
  if (!text) return fail(text);
  return std::optional(std::move(*text));
}

}  // namespace vorn::host::history
