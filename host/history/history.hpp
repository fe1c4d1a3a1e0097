#pragma once
// The message history: conversations, their messages in the order they were
// added, and the envelopes a poll brought in that are not filed yet. One
// SQLite file in the profile's data folder; every text is sealed with a key
// that lives in the credential store, never in the file.

#include "host/history/history_key.hpp"
#include "host/history/waiting.hpp"
#include "host/history/records.hpp"
#include "host/history/search_index.hpp"
#include "host/platform/credential_store.hpp"
#include "sqlite/database.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::host::history {

namespace sql = vorn::sqlite;

inline constexpr std::string_view history_file_name = "history.sqlite3";

using Log = std::function<void(std::string_view)>;
/// Told each time the history passes a named point on the way from a relay's
/// answer to a filed message ("kept", "filing", "filed"); the test program
/// stops there to show that nothing is lost or filed twice.
using Checkpoint = std::function<void(std::string_view)>;
using Clock = std::function<std::int64_t()>;

class History {
 public:
  /// `clock` times each filing, in milliseconds since the epoch (the system
  /// clock when none is given).
  History(std::filesystem::path file, platform::CredentialStore& credentials, Bounds bounds = {},
          Log log = {}, Clock clock = {});
  ~History();

  /// Appends `message` to the peer's list and updates the summary: last
  /// message and time, one more unread for a received one, and the place
  /// among the newest (a stable order by time).
  std::expected<void, std::string> append(std::string_view peer, const Message& message);
  /// Conversations, most recent first.
  std::expected<std::vector<Conversation>, std::string> conversations();
  /// Up to `limit` messages of `peer` before the cursor `before` (the latest
  /// when none), oldest first.
  std::expected<Page, std::string> messages(std::string_view peer,
                                            std::optional<std::int64_t> before, std::size_t limit);
  /// Up to `limit` messages of `peer` after the cursor `after`, oldest first.
  std::expected<LaterPage, std::string> messages_after(std::string_view peer, std::int64_t after,
                                                       std::size_t limit);
  /// Up to `limit` messages (of `peer`, or of every conversation) before the
  /// cursor `before` whose text holds every word of `query`, whatever the
  /// case and accents, newest first. The texts are opened in memory batch by
  /// batch; `cancelled` is asked between batches, and other calls on the
  /// history go on between them too.
  std::expected<Findings, std::string> search(std::string_view query,
                                              std::optional<std::string_view> peer,
                                              std::optional<std::int64_t> before, std::size_t limit,
                                              const std::function<bool()>& cancelled);
  /// Opens every text once into a search index kept in memory only, so that
  /// later searches read memory; the first search starts this by itself, in
  /// the background. Rows filed later join it at the next search; a deletion
  /// drops it.
  std::expected<void, std::string> build_search_index(const std::function<bool()>& cancelled = {});
  /// What the search index holds in memory, in bytes (0 while there is none).
  std::size_t search_index_bytes();
  /// Resets the unread count; tells whether it was above 0.
  std::expected<bool, std::string> mark_read(std::string_view peer);
  /// Sets an unread count of 0 to 1, so that the conversation waits for the
  /// user again; tells whether it changed.
  std::expected<bool, std::string> mark_unread(std::string_view peer);
  std::expected<void, std::string> remove_conversation(std::string_view peer);
  /// Empties the history, waiting envelopes included.
  std::expected<void, std::string> clear();

  /// Writes the records of the old storage, all or nothing, and reads them
  /// back before committing. Each kind is imported once per database.
  std::expected<Imported, std::string> import(
      const std::optional<std::vector<Conversation>>& conversations,
      const std::optional<std::vector<PeerMessages>>& messages);

  /// The number of filed messages.
  std::expected<std::int64_t, std::string> message_count();
  /// Shows every conversation (most recent first), then every message (in
  /// the order filed), then the drafts and the outbox, opened, from one
  /// consistent view of the file. Rows are read one at a time, so memory
  /// stays flat at any size; the other commands go on meanwhile. A visitor's
  /// failure ends the walk with it.
  std::expected<void, std::string> walk(const ConversationVisitor& on_conversation,
                                        const MessageVisitor& on_message,
                                        const ExtraVisitor& on_extra = {});
  /// Adds what `source` yields, in one transaction: a message whose id its
  /// conversation holds already is not added again (an own message takes
  /// the later of the two states), a conversation's summary is replaced only
  /// by a later one, a draft only fills an empty one, and an envelope joins
  /// the outbox only while its message still waits to go. A failure anywhere, the
  /// source's included, leaves the history as it was.
  std::expected<Merged, std::string> merge(const MergeSource& source);

  /// Keeps envelopes a relay handed over, in their order, until they are filed,
  /// and tells their numbers in the waiting list. Beyond the bounds the oldest
  /// ones are dropped, each with a log line.
  std::expected<std::vector<std::int64_t>, std::string> keep_waiting(
      const std::vector<std::pair<std::string, std::string>>& sender_and_envelope);
  /// Waiting envelopes in their order: after `after` (a seq), at most
  /// `limit`, from `senders` only when given (a page never needs to read what
  /// strangers sent, which may be much).
  std::expected<std::vector<WaitingEnvelope>, std::string> waiting(
      std::int64_t after = 0, std::size_t limit = SIZE_MAX,
      const std::optional<std::vector<std::string>>& senders = std::nullopt);
  /// Replaces the senders held as contacts: their waiting envelopes count
  /// against their own sender's bounds only, never against strangers'.
  std::expected<void, std::string> set_contacts(std::span<const std::string> peers);
  /// The identity this history receives for: what its other devices send is
  /// bounded as a contact's is, never pushed out by strangers.
  void set_own_identity(std::string identity);
  /// The senders last held as contacts, in no particular order.
  std::expected<std::vector<std::string>, std::string> contacts();
  /// Files each envelope's message and forgets the envelope, all in one
  /// transaction; each message is marked received now, by the clock. The
  /// conversation's time is that arrival, so a sender's clock never moves
  /// it up or down the list. For each: true when filed now; false when the envelope is
  /// gone already (nothing written), or when its sender's message id was
  /// filed before (a repeat: the envelope only leaves the waiting list).
  std::expected<std::vector<bool>, std::string> add_received(
      std::span<const ReceivedMessage> received);
  /// Forgets a waiting envelope that cannot be opened.
  std::expected<bool, std::string> drop_waiting(std::int64_t seq);

  /// Puts an envelope in the outbox before its first push, in one
  /// transaction with its message (`sending`) when it carries one, and with
  /// the conversation's draft when given. False (nothing written) when this
  /// id was queued or filed before.
  std::expected<bool, std::string> enqueue(std::string_view peer, const Outgoing& envelope,
                                           const std::optional<Message>& message,
                                           const std::optional<std::string>& draft = {});
  /// The envelopes no relay has confirmed yet, oldest first.
  std::expected<std::vector<Outgoing>, std::string> outbox();
  /// Moves the own messages `ids` of `peer` to `state`, where that is a step
  /// forward; `sent` and `received` also take them out of the outbox. For
  /// each id: whether anything changed. Ids never sent to `peer` change nothing.
  std::expected<std::vector<bool>, std::string> mark(std::string_view peer,
                                                     std::span<const std::string> ids, State state,
                                                     std::string_view reason = {});
  /// Keeps what was typed for `peer` and not sent; the empty text forgets it.
  std::expected<void, std::string> set_draft(std::string_view peer, std::string_view text);
  std::expected<std::optional<std::string>, std::string> draft(std::string_view peer);

  void set_checkpoint(Checkpoint checkpoint) { m_checkpoint = std::move(checkpoint); }
  void checkpoint(std::string_view point) const {
    if (m_checkpoint) m_checkpoint(point);
  }

 private:
  std::expected<sql::Database*, std::string> connection();
  std::int64_t now() const;
  /// The key, loaded from the credential store on first use (and made for a new file).
  std::expected<const HistoryKey*, std::string> key();
  /// The connection with the key loaded, for what writes or must open texts.
  struct Open {
    sql::Database& db;
    const HistoryKey& key;
  };
  std::expected<Open, std::string> open();
  /// A second connection to the file, with a copy of the key, for the long
  /// walks and merges that must not hold the others up.
  struct Side {
    sql::Database db;
    HistoryKey key;
  };
  std::expected<Side, std::string> side_connection();
  /// Runs `deletion` in a transaction, then wipes what it freed from the
  /// log and drops a search index that may hold it.
  std::expected<void, std::string> forget(
      const std::function<std::expected<void, std::string>(sql::Database&)>& deletion);

  std::filesystem::path m_file;
  platform::CredentialStore& m_credentials;
  Bounds m_bounds;
  std::string m_own_identity;
  Log m_log;
  Checkpoint m_checkpoint;
  Clock m_clock;
  std::mutex m_mutex;  // commands run on several worker threads
  std::optional<sql::Database> m_db;
  std::optional<HistoryKey> m_key;

  /// Opens and adds to `index` the messages filed after its newest.
  std::expected<void, std::string> catch_up(SearchIndex& index, const HistoryKey& key,
                                            const std::function<bool()>& cancelled);
  void start_search_index();
  /// Wipes an index that a deletion left behind.
  void drop_search_index();
  // The search index, and the deletions it has seen: one that missed a
  // deletion is dropped. Taken before m_mutex, never while holding it.
  std::mutex m_index_mutex;
  std::optional<SearchIndex> m_index;
  std::uint64_t m_index_deletions = 0;
  std::atomic<std::uint64_t> m_deletions{0};
  std::atomic<bool> m_index_building{false};
  std::jthread m_index_builder;  // last, so that it ends before the rest goes
};

}  // namespace vorn::host::history
