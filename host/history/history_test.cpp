/*
 * Tests of the history store, driven only through its public methods on a real file in a fresh
 * temporary directory. Each test builds a fixture with a credential store that can be locked, a
 * log that collects the store's warnings, and a clock that advances 1000 at each reading. Its
 * open() makes a new History on the same file each time it is called, so a second open() acts as a
 * restart. Helpers turn conversation lists, pages and findings into strings, so that one vector
 * comparison checks order, counts and texts together. Some tests rewrite the file by hand into
 * older layouts, or read its raw bytes, to check upgrades and that no plain text reaches the disk.
 */
#include "host/history/history.hpp"

#include "host/history/commands.hpp"
#include "host/permissions.hpp"
#include "host/platform/tests/test_credentials.hpp"
#include "host/platform/tests/test_temp_dir.hpp"
#include "host/runtime.hpp"
#include "sqlite/statement.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace vorn::host::history {
namespace {

using platform::testing::TempDir;
using json = nlohmann::ordered_json;

// The credential store is outside this module; an in-memory one stands in
// for it, and can be locked.
using platform::testing::MemoryCredentials;

// Record ids stand apart from the texts, so a text found in the file is a leak.
std::string id_for(const std::string& text) {
  // The id depends only on the text, so the same text gives the same id within a run. The outbox
  // tests rely on this to repeat an id on purpose. The id is "id-" followed by a number, so it
  // never contains the text it was made from.
  return "id-" + std::to_string(std::hash<std::string>{}(text));
}

// A message from `peer` to "me" that we did not send. It has no state, and its last two fields are
// left empty.
Message received(std::string peer, std::string text, std::int64_t at) {
  return {id_for(text), std::move(text), std::move(peer), "me", at, false, {}, {}, {}};
}
// Our own message to `peer`, already in State::sent; received() is the same with the two ends
// swapped.
Message sent(std::string peer, std::string text, std::int64_t at) {
  return {id_for(text), std::move(text), "me", std::move(peer), at, true, State::sent, {}, {}};
}

// Each conversation becomes "peer:unread:last_message", kept in the order conversations() returns.
// value() throws if the call failed, so a failure ends the test with that error.
std::vector<std::string> order(History& h) {
  std::vector<std::string> out;
  const auto list = h.conversations().value();
  for (const auto& c : list)
    out.push_back(c.peer + ":" + std::to_string(c.unread) + ":" + c.last_message);
  return out;
}

// A template because it serves both the pages of messages() and those of messages_after(), which
// have different types. It needs only a `messages` range of items that have a `content`.
template <typename AnyPage>
std::vector<std::string> texts(const AnyPage& page) {
  std::vector<std::string> out;
  for (const auto& m : page.messages) out.push_back(m.content);
  return out;
}

// Reads the whole file as raw bytes. A file that does not exist, such as a -wal or -shm that was
// never made, gives an empty string instead of an error.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every member is built again for each test, so no key, file or clock reading carries over from
// one test to the next.
struct HistoryTest : ::testing::Test {
  TempDir dir;
  MemoryCredentials credentials;
  std::vector<std::string> log;
  std::filesystem::path file = dir.path() / "profile" / history_file_name;
  // The clock that times filings: a second on at each reading, across reopens.
  std::int64_t clock = 1'000'000;
  // With the clock starting at 1'000'000, the first reading gives 1'001'000 and the second
  // 1'002'000. The readings keep counting up across reopens because the counter lives in the
  // fixture, not in History.
  History open(Bounds bounds = {}) {
    return History(
        file, credentials, bounds, [this](std::string_view line) { log.emplace_back(line); },
        [this] { return clock += 1000; });
  }
};

// Shows how the order of the list and the unread counts follow from what is appended.
TEST_F(HistoryTest, KeepsOrderUnreadAndTheNewestConversationFirst) {
  auto h = open();
  ASSERT_TRUE(h.append("bob", sent("bob", "to bob", 10)));
  ASSERT_TRUE(h.append("carol", received("carol", "from carol", 20)));
  // Carol's message at 20 is newer than Bob's at 10, so Carol comes first. Bob has 0 unread
  // because his only message is one we sent.
  EXPECT_EQ(order(h), (std::vector<std::string>{"carol:1:from carol", "bob:0:to bob"}));
  ASSERT_TRUE(h.append("bob", received("bob", "b1", 30)));
  ASSERT_TRUE(h.append("bob", received("bob", "b2", 30)));
  ASSERT_TRUE(h.append("bob", sent("bob", "reply", 40)));
  // Bob now has two received messages, so 2 unread. The reply we sent becomes his last message but
  // adds nothing to the unread count.
  EXPECT_EQ(order(h), (std::vector<std::string>{"bob:2:reply", "carol:1:from carol"}));
  // Equal times keep their relative order: the sort is stable.
  ASSERT_TRUE(h.append("dave", received("dave", "d", 40)));
  ASSERT_TRUE(h.append("carol", received("carol", "c", 40)));
  // All three conversations end at 40. The expected order is Bob, Dave, Carol, which is the order
  // in which each of them reached 40.
  EXPECT_EQ(order(h), (std::vector<std::string>{"bob:2:reply", "dave:1:d", "carol:2:c"}));
  // mark_read returns true only when something changed. A second call returns false, and so does a
  // call for an unknown peer, which is not an error.
  EXPECT_EQ(h.mark_read("bob").value(), true);
  EXPECT_EQ(h.mark_read("bob").value(), false);
  EXPECT_EQ(h.mark_read("nobody").value(), false);

  // What was stored comes back the same from a new run.
  auto again = open();
  // The new run shows that Bob's read state was written to the file. Dave and Carol keep their
  // unread counts.
  EXPECT_EQ(order(again), (std::vector<std::string>{"bob:0:reply", "dave:1:d", "carol:2:c"}));
  const auto page = again.messages("bob", std::nullopt, 10).value();
  // Within a page the messages come oldest first.
  EXPECT_EQ(texts(page), (std::vector<std::string>{"to bob", "b1", "b2", "reply"}));
  // A message comes back equal field for field to the one that was appended.
  EXPECT_EQ(page.messages[0], sent("bob", "to bob", 10));
  // No older cursor, because the page reaches back to the first message.
  EXPECT_FALSE(page.older);
}

// Pages through ten messages with page sizes below, at, and above the count.
TEST_F(HistoryTest, PagesCoverEveryMessageOnceAtEveryBoundary) {
  auto h = open();
  // Ten messages for Bob with the times 0 to 9 and the texts "0" to "9".
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.append("bob", received("bob", std::to_string(i), i)));
  // Carol's message must never appear in Bob's pages.
  ASSERT_TRUE(h.append("carol", received("carol", "other", 99)));
  // 9, 10 and 11 check the page size one below, equal to, and one above the number of messages.
  for (std::size_t limit : {1, 3, 5, 9, 10, 11}) {
    std::vector<std::string> all;
    std::optional<std::int64_t> cursor;
    int pages = 0;
    do {
      const auto page = h.messages("bob", cursor, limit).value();
      auto t = texts(page);
      // Each page is older than the one before it, so it goes in at the front to keep `all` oldest
      // first.
      all.insert(all.begin(), t.begin(), t.end());
      // `older` is the cursor for the next page back, and it is empty once no older message is
      // left.
      cursor = page.older;
      ++pages;
    } while (cursor);
    EXPECT_EQ(all.size(), 10u) << limit;
    EXPECT_EQ(all.front(), "0") << limit;
    EXPECT_EQ(all.back(), "9") << limit;
    // The number of pages is the count divided by the page size, rounded up. Limit 3 gives
    // (10+2)/3 = 4 pages of 3, 3, 3 and 1. Limit 10 gives exactly 1, so a page that is exactly
    // full must not be followed by an empty one.
    EXPECT_EQ(pages, static_cast<int>((10 + limit - 1) / limit)) << limit;
  }
  // An unknown peer gives an empty page, not an error.
  EXPECT_TRUE(h.messages("nobody", std::nullopt, 5).value().messages.empty());
}

// Checks that removing one conversation and clearing the whole history each leave nothing behind.
TEST_F(HistoryTest, DeletesAConversationAndClearsEverything) {
  auto h = open();
  ASSERT_TRUE(h.append("bob", received("bob", "old", 1)));
  ASSERT_TRUE(h.append("carol", received("carol", "keep", 2)));
  ASSERT_TRUE(h.remove_conversation("bob"));
  // Removing a peer that has no conversation still succeeds.
  ASSERT_TRUE(h.remove_conversation("nobody"));
  EXPECT_EQ(order(h), (std::vector<std::string>{"carol:1:keep"}));
  // A new message to Bob starts a new conversation, with none of the removed messages in it.
  ASSERT_TRUE(h.append("bob", received("bob", "new", 3)));
  EXPECT_EQ(texts(h.messages("bob", std::nullopt, 10).value()), (std::vector<std::string>{"new"}));
  EXPECT_EQ(order(h), (std::vector<std::string>{"bob:1:new", "carol:1:keep"}));

  // Puts an envelope in the waiting list so that clear() is shown to empty that list as well.
  ASSERT_TRUE(h.keep_waiting({{"eve", R"({"from":"eve"})"}}));
  ASSERT_TRUE(h.clear());
  EXPECT_TRUE(h.conversations().value().empty());
  EXPECT_TRUE(h.messages("carol", std::nullopt, 10).value().messages.empty());
  EXPECT_TRUE(h.waiting().value().empty());
}

// Checks that message texts never reach the disk unsealed.
TEST_F(HistoryTest, TextsAreSealedInTheFile) {
  const std::string secret = "rendez-vous sous le pont a minuit";
  {
    auto h = open();
    ASSERT_TRUE(h.append("bob", sent("bob", secret, 1)));
    ASSERT_TRUE(h.append("bob", sent("bob", secret + " bis", 2)));
  }
  std::string bytes;
  // The -wal and -shm files are read too, because recent writes can sit in the write-ahead log
  // before they reach the main file.
  for (const auto* suffix : {"", "-wal", "-shm"}) bytes += file_bytes(file.string() + suffix);
  // Peer names are stored as plain text, so finding "bob" proves that real bytes of the database
  // were read.
  ASSERT_NE(bytes.find("bob"), std::string::npos);  // the file was read
  EXPECT_EQ(bytes.find("rendez-vous"), std::string::npos);
  // Exactly one key was put in the credential store, under the history's own name.
  EXPECT_EQ(credentials.items.count(std::string(history_key_name)), 1u);
  auto h = open();
  // A new run opens the sealed text again with the key that was stored.
  EXPECT_EQ(h.conversations().value().at(0).last_message, secret + " bis");
}

// A message and its conversation's summary hold one sealed text, whichever
// way the message came in: sealing it twice would cost twice for nothing.
TEST_F(HistoryTest, EachTextIsSealedOnceForItsMessageAndItsConversation) {
  // Four conversations are filled in four different ways: append, add_received, enqueue and merge.
  auto h = open();
  ASSERT_TRUE(h.append("bob", sent("bob", "appended", 1)));
  // keep_waiting returns the seq of each kept envelope, and add_received then names the envelope
  // it files by that seq.
  const auto kept = h.keep_waiting({{"carol", "e1"}}).value();
  ASSERT_TRUE(h.add_received(
      std::vector{ReceivedMessage{kept.at(0), "carol", "m1", received("carol", "filed", 2)}}));
  // An outgoing envelope for Dave together with the message it carries.
  ASSERT_TRUE(h.enqueue("dave", {"dave", id_for("queued"), "{}"}, sent("dave", "queued", 3)));
  bool yielded = false;
  // merge asks for one item at a time until it gets nullopt. std::exchange returns false on the
  // first call and true afterwards, so exactly one item is yielded.
  ASSERT_TRUE(h.merge([&]() -> std::expected<std::optional<MergeItem>, std::string> {
    if (std::exchange(yielded, true)) return std::nullopt;
    return MergeItem(PeerMessage{"erin", received("erin", "merged", 4)});
  }));
  // A separate connection, so the raw sealed columns can be compared.
  auto db = sql::Database::open(file).value();
  auto read =
      sql::Statement::prepare(db,
                              "SELECT c.peer, c.last_message = m.content FROM conversations c"
                              " JOIN messages m ON m.peer = c.peer ORDER BY c.peer")
          .value();
  std::vector<std::string> same;
  for (auto row : read.rows())
    same.push_back(row.value().column_text(0) + ":" + row.value().column_text(1));
  // Each of the four ways of filing gives 1.
  EXPECT_EQ(same, (std::vector<std::string>{"bob:1", "carol:1", "dave:1", "erin:1"}));
  // ReceivedMessage times by this device's clock, far ahead of the others here.
  EXPECT_EQ(order(h), (std::vector<std::string>{"carol:1:filed", "erin:0:merged", "dave:0:queued",
                                                "bob:0:appended"}));
}

// One keyring seen by two programs, which may ask it at the same moment; the
// first program's first look for the key lets another one start meanwhile.
class SharedCredentials final : public platform::CredentialStore {
 public:
  // The hook is taken out with std::exchange, so it runs only on the first get. It runs after the
  // lock is released, so code inside it can use this same store without waiting on m_mutex.
  std::expected<std::optional<std::string>, std::string> get(std::string_view key) override {
    std::optional<std::string> found;
    std::function<void()> meanwhile;
    {
      const std::lock_guard lock(m_mutex);
      const auto at = m_items.find(std::string(key));
      if (at != m_items.end()) found = at->second;
      meanwhile = std::exchange(after_first_get, {});
    }
    if (meanwhile) meanwhile();
    return found;
  }
  // A plain write under the lock; it never fails.
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    const std::lock_guard lock(m_mutex);
    m_items[std::string(key)] = value;
    return {};
  }
  // Removing a name that is not there is not an error either.
  std::expected<void, std::string> remove(std::string_view key) override {
    const std::lock_guard lock(m_mutex);
    m_items.erase(std::string(key));
    return {};
  }
  // Runs once, inside the first get, after the item has been looked up.
  std::function<void()> after_first_get;

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_items;
};

// Two programs open one new file and one keyring at the same time.
TEST_F(HistoryTest, TwoFirstStartsAtOnceMakeOneKeyThatOpensEverything) {
  SharedCredentials keyring;
  // Both objects use the same file and the same keyring, with a log that drops every line.
  History first(file, keyring, {}, [](std::string_view) {});
  History second(file, keyring, {}, [](std::string_view) {});
  std::future<std::expected<void, std::string>> other;
  // According to load_history_key, the first get comes after the first History has taken the write
  // lock. The second History therefore starts while the first is holding the lock and has not yet
  // made a key.
  keyring.after_first_get = [&] {
    other = std::async(std::launch::async, [&] {
      // The second program's append, on its own thread, also needs a key.
      return second.append("carol", received("carol", "from the second", 2));
    });
    // Time for the second to make a key of its own, if nothing stops it.
    other.wait_for(std::chrono::milliseconds(500));
  };
  // By the time this returns, the first program has made its key and its check, and has committed
  // them.
  const auto mine = first.append("bob", received("bob", "from the first", 1));
  // On failure the store's error text is printed.
  ASSERT_TRUE(mine) << mine.error();
  // The second append must succeed with the key the first one made, not fail because the check no
  // longer matches.
  const auto theirs = other.get();
  ASSERT_TRUE(theirs) << theirs.error();
  // A third History opens both messages, so only one key was ever in use.
  History later(file, keyring, {}, [](std::string_view) {});
  EXPECT_EQ(order(later),
            (std::vector<std::string>{"carol:1:from the second", "bob:1:from the first"}));
}

// Turns a file of the current layout back into the first version's, its
// messages kept.
constexpr const char* to_first_version =
    "CREATE TABLE first (seq INTEGER PRIMARY KEY, peer TEXT NOT NULL, id TEXT NOT NULL,"
    " content BLOB NOT NULL, sender TEXT NOT NULL, recipient TEXT NOT NULL,"
    " ts INTEGER NOT NULL, sent INTEGER NOT NULL) STRICT;"
    "INSERT INTO first (peer, id, content, sender, recipient, ts, sent)"
    " SELECT peer, id, content, sender, recipient, ts, sent FROM messages ORDER BY seq, peer;"
    "DROP TABLE messages; ALTER TABLE first RENAME TO messages;"
    "CREATE INDEX messages_by_peer ON messages (peer, seq);"
    "DROP TABLE outbox; DROP TABLE drafts; DROP TABLE contacts; PRAGMA user_version = 0;";

// Two programs find the same old file at once, and each of them must upgrade it.
TEST_F(HistoryTest, TwoProgramsOpeningAnOldFileAtOnceBothBringItUpToDate) {
  {
    auto h = open();
    ASSERT_TRUE(h.append("bob", received("bob", "ancien", 1)));
  }
  // This connection turns the file back into the first layout and then holds the write lock. The
  // statements before BEGIN IMMEDIATE each commit on their own, so the ROLLBACK below undoes none
  // of them.
  auto blocker = sql::Database::open(file).value();
  ASSERT_TRUE(blocker.execute(std::string(to_first_version) + "BEGIN IMMEDIATE"));
  // Both read the old version, then wait for the write lock the blocker holds.
  History first(file, credentials);
  History second(file, credentials);
  // Each count forces its History to open the file and bring it up to date, on its own thread.
  auto one = std::async(std::launch::async, [&] { return first.message_count(); });
  auto two = std::async(std::launch::async, [&] { return second.message_count(); });
  // Time for both threads to reach the write lock the blocker holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Releasing the lock lets the two upgrades run one after the other.
  ASSERT_TRUE(blocker.execute("ROLLBACK"));
  for (auto* count : {&one, &two}) {
    const auto counted = count->get();
    ASSERT_TRUE(counted) << counted.error();
    // Each program counts the one message written before the downgrade, so neither upgrade lost or
    // duplicated it.
    EXPECT_EQ(*counted, 1);
  }
}

// Checks that removing a conversation or clearing the history leaves none of its sealed bytes
// anywhere on disk.
TEST_F(HistoryTest, ADeletedConversationLeavesNoSealedTextInTheFileItsLogOrFreePages) {
  auto h = open();
  // Collects the raw sealed blobs of one peer, from its messages and from its conversation's
  // summary.
  const auto sealed_texts = [&](std::string_view peer) {
    std::vector<std::string> out;
    auto db = sql::Database::open(file).value();
    for (const auto* query : {"SELECT content FROM messages WHERE peer = ?",
                              "SELECT last_message FROM conversations WHERE peer = ?"}) {
      auto read = sql::Statement::prepare(db, query).value();
      read.bind(1, peer);
      // step() returns whether it produced a row, so the loop ends after the last one.
      while (read.step().value()) {
        const auto blob = read.column_blob(0);
        out.emplace_back(blob.begin(), blob.end());
      }
    }
    return out;
  };
  // Counts how many of the given blobs still appear somewhere in the file, its log or its
  // shared-memory file.
  const auto found = [&](const std::vector<std::string>& sealed) {
    std::string bytes;
    for (const auto* suffix : {"", "-wal", "-shm"}) bytes += file_bytes(file.string() + suffix);
    return std::ranges::count_if(
        sealed, [&](const std::string& s) { return bytes.find(s) != std::string::npos; });
  };

  ASSERT_TRUE(h.append("carol", received("carol", "keep", 1)));
  // Bob gets three messages, with times 0 to 2.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(h.append("bob", received("bob", "the launch code is 000" + std::to_string(i), i)));
  const auto bobs = sealed_texts("bob");
  // Four blobs: the three messages and the summary. The summary holds the same bytes as the last
  // message, but it is stored and counted separately.
  ASSERT_EQ(bobs.size(), 4u);
  // All four are found while the conversation exists, which proves the byte search can see them.
  ASSERT_EQ(found(bobs), 4);  // the search sees them while they are kept
  ASSERT_TRUE(h.remove_conversation("bob"));
  // After the removal not one of them is left, not even in the log or in freed pages.
  EXPECT_EQ(found(bobs), 0);

  const auto carols = sealed_texts("carol");
  // Carol's one message and her summary.
  ASSERT_EQ(found(carols), 2);
  ASSERT_TRUE(h.clear());
  EXPECT_EQ(found(carols), 0);
}

// lstat, so a link reports itself and not what it points to. The mask keeps the permission,
// setuid, setgid and sticky bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Checks the permissions of the database files and what happens when a symbolic link stands in
// their place.
TEST_F(HistoryTest, FilesAreTheOwnersAloneAndALinkInTheirPlaceIsRefused) {
  // With umask 022 a new file would normally get 0644. Finding 0600 shows that the history sets
  // the mode itself.
  const auto old_mask = ::umask(022);
  const auto sides = {"", "-wal", "-shm"};
  {
    // Writing a message makes the main file, the -wal and the -shm exist.
    auto h = open();
    ASSERT_TRUE(h.append("bob", sent("bob", "x", 1)));
    // Each of the three files has mode 0600.
    for (const auto* suffix : sides) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
  }
  // What an earlier version left readable by all is closed at the next start.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  {
    // The next run finds the file at 0644 and must close it again to 0600.
    auto h = open();
    ASSERT_TRUE(h.conversations());
    for (const auto* suffix : sides) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
  }
  ::umask(old_mask);

  // A directory outside the profile, where the link points.
  TempDir outside;
  // The side files are removed, so that only the link is left in the file's place.
  for (const auto* suffix : sides) std::filesystem::remove(file.string() + suffix);
  std::filesystem::create_symlink(outside.path() / "planted", file);
  // Opening happens when the history is first used, so the refusal shows up on conversations().
  const auto refused = open().conversations();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "History database " + file.string() +
                                 " cannot be opened: history.sqlite3 is a symbolic link, and is "
                                 "not followed");
  // The target was never created, so the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "planted"));
}

// Checks that each key failure is reported as an error, and that no new key is made to get past
// it.
TEST_F(HistoryTest, KeyFailuresAreReportedNeverWorkedAround) {
  {
    auto h = open();
    ASSERT_TRUE(h.append("bob", sent("bob", "x", 1)));
  }
  // Locking the store after the file exists makes every keyed call fail.
  credentials.locked = true;
  {
    auto h = open();
    // Reads and writes both fail, with the credential store's own text.
    EXPECT_EQ(h.conversations().error(), "Secret Service is locked");
    EXPECT_EQ(h.append("bob", sent("bob", "y", 2)).error(), "Secret Service is locked");
  }
  credentials.locked = false;
  // The key as stored, a base64 text.
  const auto key = credentials.items.at(std::string(history_key_name));

  // Another key (a damaged or replaced item) opens nothing and replaces nothing.
  auto other = key;
  // Changes only the first character, to 'A' or 'B' so that it surely differs. The text stays
  // valid base64 of the same length, so the failure comes from the key check and not from
  // decoding.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  credentials.items[std::string(history_key_name)] = other;
  // A key of the right size that fails to open the sealed check gives this text.
  EXPECT_EQ(open().conversations().error(),
            "The history key in the credential store does not open this history");
  credentials.items.erase(std::string(history_key_name));
  // The file has its check but the store has no key, so the call fails instead of making a fresh
  // key.
  EXPECT_EQ(open().conversations().error(), "The history key is missing from the credential store");
  // Nothing was written to the store while failing.
  EXPECT_EQ(credentials.items.count(std::string(history_key_name)), 0u);

  credentials.items[std::string(history_key_name)] = key;
  auto restored = open();
  // Putting the old key back opens everything again.
  EXPECT_EQ(order(restored), (std::vector<std::string>{"bob:0:x"}));
}

// Checks that an import split over two runs writes each item exactly once.
TEST_F(HistoryTest, ImportsEachOldItemOnceAndCheckedAfterADamagedRun) {
  auto h = open();
  // Conversation "a" has last message "m2", time 5 and 2 unread, as the order check below shows.
  const std::vector<Conversation> conversations{{"a", "m2", 5, 2, {}, {}},
                                                {"b", "n", 3, 0, {}, {}}};
  const std::vector<PeerMessages> messages{{"a", {received("a", "m1", 4), received("a", "m2", 5)}},
                                           {"b", {sent("b", "n", 3)}}};
  // Only the messages item was readable: the conversations item is left for later.
  auto first = h.import(std::nullopt, messages).value();
  EXPECT_EQ(first.messages, 3);
  EXPECT_FALSE(first.done_before);
  // No conversation rows come from messages alone.
  EXPECT_TRUE(h.conversations().value().empty());
  // A crash before the page removed the item: the next run imports nothing twice.
  auto second = open().import(conversations, messages).value();
  EXPECT_TRUE(second.done_before);
  EXPECT_EQ(second.conversations, 2);
  EXPECT_EQ(second.messages, 0);
  // `h` is a different History from the one that imported, and it still sees the result, because
  // both use the same file.
  EXPECT_EQ(order(h), (std::vector<std::string>{"a:2:m2", "b:0:n"}));
  EXPECT_EQ(texts(h.messages("a", std::nullopt, 10).value()),
            (std::vector<std::string>{"m1", "m2"}));
}

// Checks that each waiting envelope is filed exactly once, across batches and calls.
TEST_F(HistoryTest, FilesEachPendingEnvelopeExactlyOnce) {
  auto h = open();
  // Four envelopes, three of them from Bob.
  ASSERT_TRUE(h.keep_waiting({{"bob", "e1"}, {"eve", "e2"}, {"bob", "e3"}, {"bob", "e4"}}));
  // Read through a new History, so the list is known to be on disk.
  const auto waiting = open().waiting().value();
  ASSERT_EQ(waiting.size(), 4u);
  EXPECT_EQ(waiting[0].envelope, "e1");
  EXPECT_EQ(waiting[1].sender, "eve");
  // Builds a filing of the waiting envelope at index `i` as a message from Bob with the given id.
  const auto filing = [&](std::size_t i, std::string id, std::string text) {
    return ReceivedMessage{waiting[i].seq, "bob", std::move(id),
                           received("bob", std::move(text), 1)};
  };
  // One batch files several; the same envelope twice in it is filed once.
  EXPECT_EQ(h.add_received(std::vector{filing(0, "m1", "one"), filing(0, "m1", "one"),
                                       filing(3, "m4", "four")})
                .value(),
            (std::vector<bool>{true, false, true}));
  // The same filing in a later call is also refused.
  EXPECT_EQ(h.add_received(std::vector{filing(0, "m1", "one")}).value(), std::vector<bool>{false});
  // Drops Bob's third envelope without filing it.
  EXPECT_TRUE(h.drop_waiting(waiting[2].seq).value());
  // Only the two filed messages exist, oldest first.
  EXPECT_EQ(texts(h.messages("bob", std::nullopt, 10).value()),
            (std::vector<std::string>{"one", "four"}));
  // Both filed messages count as unread.
  EXPECT_EQ(order(h), (std::vector<std::string>{"bob:2:four"}));
  // Only Eve's envelope is still waiting.
  ASSERT_EQ(h.waiting().value().size(), 1u);
  EXPECT_EQ(h.waiting().value()[0].sender, "eve");

  // A failed filing (locked keyring) leaves the envelope waiting.
  credentials.locked = true;
  // This run opens with the keyring already locked.
  auto locked = open();
  // Filing needs the key to seal, so it fails.
  EXPECT_FALSE(locked.add_received(
      std::vector{ReceivedMessage{waiting[1].seq, "eve", "m2", received("eve", "x", 2)}}));
  // The waiting list can still be read while the keyring is locked, and Eve's envelope is still in
  // it.
  EXPECT_EQ(locked.waiting().value().size(), 1u);
}

// Checks that a repeated delivery is filed once even when it comes in a later run.
TEST_F(HistoryTest, ARepeatedEnvelopeIsFiledOnceEvenAfterARestart) {
  {
    auto h = open();
    ASSERT_TRUE(h.keep_waiting({{"bob", "first delivery"}}));
    const auto seq = h.waiting().value()[0].seq;
    ASSERT_EQ(
        h.add_received(std::vector{ReceivedMessage{seq, "bob", "m1", received("bob", "salut", 1)}})
            .value(),
        std::vector<bool>{true});
  }
  // A new run: the relay hands the same envelope out again, beside a new one
  // from another sender that happens to carry the same id.
  auto h = open();
  // Bob's repeat and Eve's new envelope both wait.
  ASSERT_TRUE(h.keep_waiting({{"bob", "again"}, {"eve", "hers"}}));
  const auto waiting = h.waiting().value();
  ASSERT_EQ(waiting.size(), 2u);
  Message hers = received("eve", "coucou", 2);
  // Bob's "m1" is already filed, so his copy gives false. Eve's "m1" is filed, so repeats are
  // matched by sender and id together, not by id alone.
  EXPECT_EQ(h.add_received(std::vector{ReceivedMessage{waiting[0].seq, "bob", "m1",
                                                       received("bob", "salut", 3)},
                                       ReceivedMessage{waiting[1].seq, "eve", "m1", hers}})
                .value(),
            (std::vector<bool>{false, true}));
  // The repeat left the waiting list and changed nothing else.
  EXPECT_TRUE(h.waiting().value().empty());
  // The first text stays, and the repeat's later time changed nothing.
  EXPECT_EQ(texts(h.messages("bob", std::nullopt, 10).value()), std::vector<std::string>{"salut"});
  // Eve comes first because she was filed later by the clock.
  EXPECT_EQ(order(h), (std::vector<std::string>{"eve:1:coucou", "bob:1:salut"}));
}

// Checks that a file in the first version's layout opens with its data and then refuses repeated
// message ids.
TEST_F(HistoryTest, AFileFromTheFirstVersionOpensWithItsDataAndTakesMessageIds) {
  // The layout as the first version wrote it, with one message filed.
  {
    auto h = open();
    ASSERT_TRUE(h.append("bob", received("bob", "ancien", 1)));
    ASSERT_TRUE(h.append("eve", received("eve", "autre", 1)));
    // A message we sent, so that the state of old sent messages can be checked.
    ASSERT_TRUE(h.append("bob", sent("bob", "réponse", 1)));
  }
  {
    auto db = sql::Database::open(file).value();
    // Rewrites the file into the first layout, with the messages kept.
    ASSERT_TRUE(db.execute(to_first_version));
  }
  auto h = open();
  const auto old = h.messages("bob", std::nullopt, 10).value();
  // Both of Bob's old messages come back, in order.
  EXPECT_EQ(texts(old), (std::vector<std::string>{"ancien", "réponse"}));
  // Own messages of that time went out as far as anyone knows.
  EXPECT_EQ(old.messages[0].state, std::nullopt);
  EXPECT_EQ(old.messages[1].state, State::sent);
  // The conversation's last state follows its last message.
  EXPECT_EQ(h.conversations().value().at(0).last_state, State::sent);
  // Two envelopes that will carry the same message id.
  ASSERT_TRUE(h.keep_waiting({{"bob", "e"}, {"bob", "e again"}}));
  const auto waiting = h.waiting().value();
  // The second filing with id "m9" is refused, so the upgraded file now keeps message ids.
  EXPECT_EQ(
      h.add_received(
           std::vector{ReceivedMessage{waiting[0].seq, "bob", "m9", received("bob", "neuf", 2)},
                       ReceivedMessage{waiting[1].seq, "bob", "m9", received("bob", "neuf", 3)}})
          .value(),
      (std::vector<bool>{true, false}));
  auto reopened = open();
  // Bob has 2 unread: "ancien" and "neuf". "réponse" was sent by us.
  EXPECT_EQ(order(reopened), (std::vector<std::string>{"bob:2:neuf", "eve:1:autre"}));
  // One message per page: the newest, "neuf", comes first, and its cursor leads to the two older
  // messages.
  const auto older = reopened.messages("bob", std::nullopt, 1).value();
  EXPECT_EQ(texts(older), std::vector<std::string>{"neuf"});
  EXPECT_EQ(texts(reopened.messages("bob", older.older, 10).value()),
            (std::vector<std::string>{"ancien", "réponse"}));
}

// A received message keeps the sender's time and gains the time it was
// filed here; messages of a file from before that have none, as they had.
TEST_F(HistoryTest, AReceivedMessageKeepsWhenItArrivedAcrossAReopen) {
  {
    // Two messages written with the current layout.
    auto h = open();
    ASSERT_TRUE(h.append("bob", received("bob", "d'avant", 10)));
    ASSERT_TRUE(h.append("eve", received("eve", "d'eve", 20)));
  }
  {
    // The layout of the version before: no arrival column.
    auto db = sql::Database::open(file).value();
    // Removes the arrival column and marks the file as version 4. The next open must add the
    // column back.
    ASSERT_TRUE(
        db.execute("ALTER TABLE messages DROP COLUMN received_at; PRAGMA user_version = 4;"));
  }
  // From here the clock's next reading is 5'001'000.
  clock = 5'000'000;
  {
    auto h = open();
    // Leaves an envelope waiting, to be filed with add_received below.
    ASSERT_TRUE(h.keep_waiting({{"bob", "e1"}}));
    const auto seq = h.waiting().value()[0].seq;
    // Written three hours before it was filed; what the page says of its
    // arrival counts for nothing.
    auto late = received("bob", "écrit hors ligne", 5'001'000 - 3 * 3600 * 1000);
    // An arrival time that arrives with the message itself; it must be ignored.
    late.received_at = 42;
    // Filing stamps the arrival time with the clock's reading.
    ASSERT_EQ(h.add_received(std::vector{ReceivedMessage{seq, "bob", "m1", late}}).value(),
              std::vector<bool>{true});
  }
  auto h = open();
  const auto page = h.messages("bob", std::nullopt, 10).value().messages;
  ASSERT_EQ(page.size(), 2u);
  // The old message comes back without any arrival time.
  EXPECT_EQ(page[0], received("bob", "d'avant", 10));
  // The sender's time is kept as it was given.
  EXPECT_EQ(page[1].timestamp, 5'001'000 - 3 * 3600 * 1000);
  // The arrival time is the clock's reading, 5'000'000 + 1000, not the 42 the message carried.
  EXPECT_EQ(page[1].received_at, 5'001'000);
  // The list goes by arrival: Bob's conversation is the newest, whatever
  // time the sender's clock gave.
  const auto list = h.conversations().value();
  // Two conversations: Bob's and Eve's.
  ASSERT_EQ(list.size(), 2u);
  // Bob's conversation comes first because of its arrival time, even though the sender's time is
  // three hours earlier.
  EXPECT_EQ(list[0].peer, "bob");
  // The conversation's time is the arrival time of its last message.
  EXPECT_EQ(list[0].last_at, 5'001'000);
  // Reading forward from seq 0 gives the same two messages.
  EXPECT_EQ(h.messages_after("bob", 0, 10).value().messages, page);
  // Search returns the whole message, including its arrival time.
  const auto found = h.search("hors ligne", std::nullopt, std::nullopt, 5, {}).value().found;
  ASSERT_EQ(found.size(), 1u);
  // The found message equals the one in the page.
  EXPECT_EQ(found[0].message, page[1]);
  std::vector<std::optional<std::int64_t>> walked;
  // walk calls the first callback for each conversation and the second for each message.
  ASSERT_TRUE(h.walk([](const Conversation&) -> std::expected<void, std::string> { return {}; },
                     [&](std::string_view, const Message& m) -> std::expected<void, std::string> {
                       walked.push_back(m.received_at);
                       return {};
                     }));
  // Only the message filed after the upgrade has an arrival time.
  EXPECT_EQ(walked,
            (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt, 5'001'000}));
}

// Checks that the waiting list stays within its bounds on count, dropping the oldest first.
TEST_F(HistoryTest, WaitingEnvelopesAreBoundedOldestDroppedFirst) {
  // At most 2 envelopes per sender and 3 in all.
  auto h = open({.per_sender = 2, .total = 3});
  // Eve's third envelope pushes out e1, which leaves e2, e3 and b1.
  ASSERT_TRUE(h.keep_waiting({{"eve", "e1"}, {"eve", "e2"}, {"eve", "e3"}, {"bob", "b1"}}));
  // z1 makes four, over the total of 3, so the oldest, e2, goes.
  ASSERT_TRUE(h.keep_waiting({{"zed", "z1"}}));
  std::vector<std::string> left;
  const auto waiting = h.waiting().value();
  for (const auto& p : waiting) left.push_back(p.envelope);
  // So e3, b1 and z1 remain.
  EXPECT_EQ(left, (std::vector<std::string>{"e3", "b1", "z1"}));
  // One log line for each bound that dropped something: first the per-sender bound, then the
  // total.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("from eve"), std::string::npos);
  EXPECT_NE(log[1].find("at most 3"), std::string::npos);
}

// Many messages of one peer in one transaction, as an import writes them.
void fill(History& h, const std::string& peer, int count, std::int64_t first_at) {
  // All the messages go into one list, so one import call writes them.
  PeerMessages list{peer, {}};
  for (int i = 0; i < count; ++i)
    list.messages.push_back(received(peer, "filler " + std::to_string(i), first_at + i));
  // No conversation list is given, so only the messages are written.
  ASSERT_TRUE(h.import(std::nullopt, std::vector{list}));
}

// Each finding becomes "peer:content", newest first, as search returns them.
std::vector<std::string> found_texts(const Findings& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings.found) out.push_back(f.peer + ":" + f.message.content);
  return out;
}

// Searched by opening every text, and through the index kept in memory.
class SearchTest : public HistoryTest, public ::testing::WithParamInterface<bool> {};
// Runs each search test twice: with false the texts are opened from the file, and with true the
// index is built first.
INSTANTIATE_TEST_SUITE_P(OpenedOrIndexed, SearchTest, ::testing::Bool());

// Checks word search across case, accents, pages, peers, new messages, removals and restarts.
TEST_P(SearchTest, FindsWordsNewestFirstAcrossPagesAndRestarts) {
  {
    auto h = open();
    // Three texts that hold the word in different case and accents.
    ASSERT_TRUE(h.append("bob", received("bob", "On se voit à l'École ?", 1)));
    ASSERT_TRUE(h.append("carol", sent("carol", "ecole fermée demain", 2)));
    ASSERT_TRUE(h.append("bob", sent("bob", "rien à voir", 3)));
    // 5000 fillers put the matches on both sides of a 4096-row batch boundary.
    fill(h, "dave", 5000, 4);
    ASSERT_TRUE(h.append("bob", received("bob", "ÉCOLE finie", 9000)));
  }
  auto h = open();
  if (GetParam()) {
    // Builds the index on this thread, so that search reads it.
    ASSERT_TRUE(h.build_search_index());
  }
  // The query without accents finds "École" and "ÉCOLE" as well, newest first.
  const auto all = h.search("ecole", std::nullopt, std::nullopt, 10, {}).value();
  EXPECT_EQ(found_texts(all),
            (std::vector<std::string>{"bob:ÉCOLE finie", "carol:ecole fermée demain",
                                      "bob:On se voit à l'École ?"}));
  // No older cursor, because fewer matches than the limit were found.
  EXPECT_FALSE(all.older);
  // A finding carries the whole message, not just the text.
  EXPECT_EQ(all.found[1].message, sent("carol", "ecole fermée demain", 2));
  // Marks count characters, not UTF-8 bytes. "École" starts at character 15 and ends before 20,
  // though it starts at byte 16 because "à" takes two bytes.
  EXPECT_EQ(all.found[2].snippet.marks, (std::vector<Mark>{{15, 20}}));

  // Page by page, every match once, past the batch boundaries of the filler.
  std::vector<std::string> paged;
  // One match per page, each page's `older` becoming the next cursor. Search reads only seq below
  // the cursor, so no match is seen twice.
  std::optional<std::int64_t> cursor;
  // The loop runs until a page brings no older cursor.
  do {
    const auto page = h.search("ÉCOLE", std::nullopt, cursor, 1, {}).value();
    for (auto& t : found_texts(page)) paged.push_back(t);
    cursor = page.older;
  } while (cursor);
  // The pages together give the same list as the single search.
  EXPECT_EQ(paged, found_texts(all));

  // The peer filter leaves out Carol.
  EXPECT_EQ(found_texts(h.search("ecole", "bob", std::nullopt, 10, {}).value()),
            (std::vector<std::string>{"bob:ÉCOLE finie", "bob:On se voit à l'École ?"}));
  // Exactly one of the 5000 fillers matches.
  EXPECT_EQ(h.search("filler 4999", std::nullopt, std::nullopt, 10, {}).value().found.size(), 1u);
  // A word found nowhere gives an empty list.
  EXPECT_TRUE(h.search("nulle part", std::nullopt, std::nullopt, 10, {}).value().found.empty());
  // A query of spaces alone matches nothing and returns at once.
  EXPECT_TRUE(h.search("  ", std::nullopt, std::nullopt, 10, {}).value().found.empty());

  // A found message opens with the pages on both sides of it.
  const auto at = all.found[2];
  // A page ending just before seq + 1, with limit 1, holds the found message itself.
  const auto before = h.messages("bob", at.seq + 1, 1).value();
  EXPECT_EQ(texts(before), (std::vector<std::string>{"On se voit à l'École ?"}));
  // Reading forward from the found message gives the message right after it.
  const auto after = h.messages_after("bob", at.seq, 1).value();
  EXPECT_EQ(texts(after), (std::vector<std::string>{"rien à voir"}));
  // The `newer` cursor leads to the messages after that one.
  ASSERT_TRUE(after.newer);
  // The next page forward holds Bob's newest message.
  EXPECT_EQ(texts(h.messages_after("bob", *after.newer, 5).value()),
            (std::vector<std::string>{"ÉCOLE finie"}));

  // Filed since: found too; deleted: gone, and never found again.
  ASSERT_TRUE(h.append("carol", received("carol", "Une école de plus", 9500)));
  // Appended after the index was built, and still found: search first adds to the index the rows
  // newer than its newest.
  EXPECT_EQ(found_texts(h.search("ecole", std::nullopt, std::nullopt, 1, {}).value()),
            std::vector<std::string>{"carol:Une école de plus"});
  // Bob's messages go, and must stop being found even if the index held them.
  ASSERT_TRUE(h.remove_conversation("bob"));
  // Only Carol's two messages are still found.
  EXPECT_EQ(found_texts(h.search("ecole", std::nullopt, std::nullopt, 10, {}).value()),
            (std::vector<std::string>{"carol:Une école de plus", "carol:ecole fermée demain"}));
  // A new index, built after the removal.
  ASSERT_TRUE(h.build_search_index());
  // Bob's new message comes after that index.
  ASSERT_TRUE(h.append("bob", received("bob", "école encore", 9600)));
  // The new message is found through the rebuilt index.
  EXPECT_EQ(found_texts(h.search("ecole", "bob", std::nullopt, 10, {}).value()),
            std::vector<std::string>{"bob:école encore"});
  // Clearing empties what search can find.
  ASSERT_TRUE(h.clear());
  EXPECT_TRUE(h.search("ecole", std::nullopt, std::nullopt, 10, {}).value().found.empty());
}

// Checks that a search stops when cancelled, and fails when the key cannot be read.
TEST_F(HistoryTest, ASearchStopsWhenCancelledAndFailsOnALockedKeyring) {
  auto h = open();
  // 5000 rows make two batches, one of 4096 and one of 904.
  fill(h, "dave", 5000, 0);
  int asked = 0;
  // The callback says false on its first call and true from the second. The search asks before
  // each batch: the first batch of 4096 is searched, the second call stops the search.
  const auto stopped =
      h.search("nothing", std::nullopt, std::nullopt, 10, [&asked] { return ++asked > 1; }).value();
  // The result says it was cancelled; nothing was found.
  EXPECT_TRUE(stopped.cancelled);
  // Exactly two checks, one for each batch start.
  EXPECT_EQ(asked, 2);  // one batch searched, then it stopped

  // Opened before the keyring is locked, yet search still fails afterwards.
  auto locked = open();
  credentials.locked = true;
  // The failure carries the credential store's own text.
  EXPECT_EQ(locked.search("filler", std::nullopt, std::nullopt, 10, {}).error(),
            "Secret Service is locked");
}

// Checks that mark_unread brings back a conversation that was read, and changes nothing otherwise.
TEST_F(HistoryTest, MarkUnreadBringsAReadConversationBack) {
  auto h = open();
  ASSERT_TRUE(h.append("bob", received("bob", "b1", 1)));
  ASSERT_TRUE(h.append("bob", received("bob", "b2", 2)));
  // A conversation that already has unread messages is left as it is, so the call returns false.
  EXPECT_EQ(h.mark_unread("bob").value(), false);  // two unread stay two
  EXPECT_EQ(order(h), (std::vector<std::string>{"bob:2:b2"}));
  // Marking it read changes it.
  EXPECT_EQ(h.mark_read("bob").value(), true);
  // After reading, marking unread gives 1 unread and returns true.
  EXPECT_EQ(h.mark_unread("bob").value(), true);
  // An unknown peer gives false.
  EXPECT_EQ(h.mark_unread("nobody").value(), false);
  auto again = open();
  // The single unread is kept across a restart.
  EXPECT_EQ(order(again), (std::vector<std::string>{"bob:1:b2"}));
}

// The envelope's JSON holds the peer in "to" and the id in "messageId".
Outgoing envelope_for(const std::string& peer, const std::string& id) {
  return {peer, id, R"({"to":")" + peer + R"(","messageId":")" + id + R"("})"};
}

// Our own message that is still waiting to go out.
Message queued(std::string peer, std::string text, std::int64_t at) {
  auto m = sent(std::move(peer), std::move(text), at);
  m.state = State::sending;
  return m;
}

// Each message becomes "content:state", with "-" when it has no state and ":reason" added when it
// has one.
std::vector<std::string> states(History& h, const std::string& peer) {
  std::vector<std::string> out;
  const auto page = h.messages(peer, std::nullopt, 100).value();
  for (const auto& m : page.messages) {
    std::string line = m.content + ":" + (m.state ? std::string(state_name(*m.state)) : "-");
    if (!m.reason.empty()) line += ":" + m.reason;
    out.push_back(line);
  }
  return out;
}

// Each outbox entry becomes "peer:id", in the order outbox() returns.
std::vector<std::string> outbox_ids(History& h) {
  std::vector<std::string> out;
  const auto list = h.outbox().value();
  for (const auto& o : list) out.push_back(o.peer + ":" + o.id);
  return out;
}

// Checks that each outgoing envelope stays in the outbox with its message until it is marked sent,
// even across a restart.
TEST_F(HistoryTest, TheOutboxKeepsEachEnvelopeWithItsMessageAcrossARestart) {
  {
    auto h = open();
    for (const auto* text : {"un", "deux", "trois"}) {
      auto m = queued("bob", text, 1);
      // enqueue returns true when it wrote the envelope and its message.
      ASSERT_TRUE(h.enqueue("bob", envelope_for("bob", m.id), m).value());
    }
    // A receipt travels alone: no message goes with it.
    ASSERT_TRUE(h.enqueue("eve", envelope_for("eve", "r1"), std::nullopt).value());
    // The same id again writes nothing, while queued and once sent alike.
    auto again = queued("bob", "un", 1);
    // The same id while it is still queued writes nothing and returns false.
    EXPECT_FALSE(h.enqueue("bob", envelope_for("bob", again.id), again).value());
  }
  auto h = open();
  const auto waiting = h.outbox().value();
  // Three messages and one receipt.
  ASSERT_EQ(waiting.size(), 4u);
  // An envelope comes back exactly as it was queued.
  EXPECT_EQ(waiting[0], envelope_for("bob", id_for("un")));
  // Oldest first, the receipt last.
  EXPECT_EQ(outbox_ids(h), (std::vector<std::string>{"bob:" + id_for("un"), "bob:" + id_for("deux"),
                                                     "bob:" + id_for("trois"), "eve:r1"}));
  EXPECT_EQ(states(h, "bob"),
            (std::vector<std::string>{"un:sending", "deux:sending", "trois:sending"}));
  // Bob's conversation shows the state of its last message.
  EXPECT_EQ(h.conversations().value().at(0).last_state, State::sending);
  // The receipt created no message for Eve.
  EXPECT_TRUE(h.messages("eve", std::nullopt, 10).value().messages.empty());

  const std::vector<std::string> first{id_for("un")};
  // Marked sent, the envelope leaves the outbox.
  ASSERT_EQ(h.mark("bob", first, State::sent).value(), std::vector<bool>{true});
  // A receipt can be marked sent as well, and it leaves the outbox too.
  ASSERT_EQ(h.mark("eve", std::vector<std::string>{"r1"}, State::sent).value(),
            std::vector<bool>{true});
  auto m = queued("bob", "un", 1);
  // The same id after it was sent still writes nothing.
  EXPECT_FALSE(h.enqueue("bob", envelope_for("bob", m.id), m).value());
  EXPECT_EQ(outbox_ids(h),
            (std::vector<std::string>{"bob:" + id_for("deux"), "bob:" + id_for("trois")}));
  // The two remaining envelopes are still there after a restart.
  EXPECT_EQ(open().outbox().value().size(), 2u);
}

// Checks that a message's state only moves forward.
TEST_F(HistoryTest, AStateOnlyMovesForward) {
  // One mark: the target state, its reason, whether it changed anything, the state shown
  // afterwards, and whether the envelope is still in the outbox.
  struct Step {
    State to;
    std::string reason;
    bool changed;
    std::string shown;
    bool in_outbox;
  };
  auto h = open();
  auto m = queued("bob", "salut", 1);
  ASSERT_TRUE(h.enqueue("bob", envelope_for("bob", m.id), m).value());
  const std::vector<std::string> ids{m.id};
  // Sending and failed can go back and forth, and a failure keeps its first reason until the
  // message is sent again. After sent, failed and sending are ignored, and after received, sent is
  // ignored. The envelope leaves the outbox at sent.
  const std::vector<Step> steps{
      {State::sending, "", false, "salut:sending", true},
      {State::failed, "Connection refused", true, "salut:failed:Connection refused", true},
      {State::failed, "Other", false, "salut:failed:Connection refused", true},
      {State::sending, "", true, "salut:sending", true},
      {State::failed, "Timed out", true, "salut:failed:Timed out", true},
      {State::sent, "", true, "salut:sent", false},
      {State::failed, "late", false, "salut:sent", false},
      {State::sending, "", false, "salut:sent", false},
      {State::received, "", true, "salut:received", false},
      {State::sent, "", false, "salut:received", false},
      {State::received, "", false, "salut:received", false},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    // One result for each id marked.
    EXPECT_EQ(h.mark("bob", ids, step.to, step.reason).value(), std::vector<bool>{step.changed})
        << i;
    EXPECT_EQ(states(h, "bob"), std::vector<std::string>{step.shown}) << i;
    // The outbox holds the envelope until the message is sent.
    EXPECT_EQ(h.outbox().value().size(), step.in_outbox ? 1u : 0u) << i;
  }
  auto reopened = open();
  // The last state is still there after a restart.
  EXPECT_EQ(states(reopened, "bob"), std::vector<std::string>{"salut:received"});
}

// Checks that a receipt from a peer changes only messages we sent to that same peer.
TEST_F(HistoryTest, AReceiptChangesOnlyOwnMessagesSentToItsSender) {
  auto h = open();
  auto mine = queued("bob", "à bob", 1);
  auto to_eve = queued("eve", "à eve", 2);
  ASSERT_TRUE(h.enqueue("bob", envelope_for("bob", mine.id), mine).value());
  ASSERT_TRUE(h.enqueue("eve", envelope_for("eve", to_eve.id), to_eve).value());
  ASSERT_TRUE(h.append("bob", received("bob", "de bob", 3)));
  // Our receipt to Bob, queued without a message.
  ASSERT_TRUE(h.enqueue("bob", envelope_for("bob", "receipt"), std::nullopt).value());
  // Bob names: an id he never got, Eve's message, his own message to us, and
  // our receipt to him; none of them is ours to him.
  const std::vector<std::string> foreign{"unknown", to_eve.id, id_for("de bob"), "receipt"};
  // All four are refused.
  EXPECT_EQ(h.mark("bob", foreign, State::received).value(),
            (std::vector<bool>{false, false, false, false}));
  // Nothing changed for Bob.
  EXPECT_EQ(states(h, "bob"), (std::vector<std::string>{"à bob:sending", "de bob:-"}));
  // Nothing changed for Eve either.
  EXPECT_EQ(states(h, "eve"), std::vector<std::string>{"à eve:sending"});
  // The three envelopes are all still queued.
  EXPECT_EQ(h.outbox().value().size(), 3u);
  // His receipt for our message: filed by him before any relay confirmed it to us.
  EXPECT_EQ(h.mark("bob", std::vector<std::string>{mine.id}, State::received).value(),
            std::vector<bool>{true});
  // Our message left the outbox, while Eve's and the receipt stay.
  EXPECT_EQ(outbox_ids(h), (std::vector<std::string>{"eve:" + to_eve.id, "bob:receipt"}));
}

// Checks that removing a conversation takes its queued envelopes and its draft with it.
TEST_F(HistoryTest, ADeletedConversationSendsNothingMore) {
  auto h = open();
  auto m = queued("bob", "oublie-moi", 1);
  // The fourth argument leaves "suite" as Bob's draft.
  ASSERT_TRUE(h.enqueue("bob", envelope_for("bob", m.id), m, std::string("suite")).value());
  auto other = queued("eve", "garde-moi", 2);
  ASSERT_TRUE(h.enqueue("eve", envelope_for("eve", other.id), other).value());
  ASSERT_TRUE(h.remove_conversation("bob"));
  // Bob's queued envelope left the outbox with his conversation, while Eve's stays.
  EXPECT_EQ(outbox_ids(h), std::vector<std::string>{"eve:" + other.id});
  // Bob's draft went too.
  EXPECT_EQ(h.draft("bob").value(), std::nullopt);
  ASSERT_TRUE(h.set_draft("eve", "brouillon"));
  // Clearing removes every envelope and every draft.
  ASSERT_TRUE(h.clear());
  EXPECT_TRUE(h.outbox().value().empty());
  EXPECT_EQ(h.draft("eve").value(), std::nullopt);
}

// Checks that drafts are sealed on disk and are still there after a restart.
TEST_F(HistoryTest, DraftsAreSealedAndSurviveARestart) {
  const std::string secret = "un brouillon tres confidentiel";
  {
    auto h = open();
    ASSERT_TRUE(h.append("bob", received("bob", "salut", 1)));
    ASSERT_TRUE(h.set_draft("bob", "première version"));
    // The second draft replaces the first.
    ASSERT_TRUE(h.set_draft("bob", secret));
    // A draft can exist for a peer that has no conversation.
    ASSERT_TRUE(h.set_draft("nobody yet", "sans conversation"));
  }
  std::string bytes;
  for (const auto* suffix : {"", "-wal", "-shm"}) bytes += file_bytes(file.string() + suffix);
  // The draft's words never appear in the files.
  EXPECT_EQ(bytes.find("confidentiel"), std::string::npos);

  auto h = open();
  EXPECT_EQ(h.draft("bob").value(), secret);
  EXPECT_EQ(h.draft("nobody yet").value(), "sans conversation");
  // A peer with no draft gives nullopt.
  EXPECT_EQ(h.draft("eve").value(), std::nullopt);
  const auto list = h.conversations().value();
  // A draft alone does not add a conversation to the list.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].draft, secret);
  // Bob's last message is one he sent us, so it has no state.
  EXPECT_EQ(list[0].last_state, std::nullopt);
  // Sending takes the sent text out of the draft in the same transaction.
  auto m = queued("bob", secret, 2);
  // Sending with an empty draft text removes the draft in the same transaction.
  ASSERT_TRUE(h.enqueue("bob", envelope_for("bob", m.id), m, std::string()).value());
  EXPECT_EQ(open().draft("bob").value(), std::nullopt);
  ASSERT_TRUE(h.set_draft("bob", "encore"));
  // Setting an empty draft removes it as well.
  ASSERT_TRUE(h.set_draft("bob", ""));
  EXPECT_EQ(open().draft("bob").value(), std::nullopt);
}

// Checks that the waiting list is also bounded by bytes.
TEST_F(HistoryTest, WaitingEnvelopesAreBoundedInBytesToo) {
  // The counts are set high, so only bytes can bind.
  auto h = open({.per_sender = 100, .total = 100, .per_sender_bytes = 250, .total_bytes = 400});
  const std::string big(100, 'x');
  // Each envelope holds 101 bytes. Eve's three come to 303, above her 250, so e1 goes and 202
  // remain.
  ASSERT_TRUE(h.keep_waiting({{"eve", big + "1"}, {"eve", big + "2"}, {"eve", big + "3"}}));
  // Bob's two make 404 in all, above the 400, so Eve's oldest remaining envelope goes and 303
  // remain.
  ASSERT_TRUE(h.keep_waiting({{"bob", big + "4"}, {"bob", big + "5"}}));
  std::vector<std::string> left;
  const auto waiting = h.waiting().value();
  // The text after the 100 'x' characters tells the envelopes apart.
  for (const auto& p : waiting) left.push_back(p.envelope.substr(100));
  EXPECT_EQ(left, (std::vector<std::string>{"3", "4", "5"}));
  // One log line for each bound that dropped something.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("one sender holds at most 100 envelopes, 250 bytes"), std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("the waiting list of strangers holds at most 100 envelopes, 400 bytes"),
            std::string::npos)
      << log[1];
}

// Checks that envelopes from strangers can be dropped to stay within bounds, but never push out
// those of contacts or of our own identity.
TEST_F(HistoryTest, StrangersFloodingTheWaitingListNeverPushOutAContactsEnvelopes) {
  // Bounds of 3 envelopes and 203 bytes apply to strangers as a whole.
  const Bounds bounds{.per_sender = 2, .total = 3, .per_sender_bytes = 1000, .total_bytes = 203};
  auto h = open(bounds);
  // Envelopes from "me" do not count as a stranger's.
  h.set_own_identity("me");
  const std::vector<std::string> contacts = {"bob"};
  ASSERT_TRUE(h.set_contacts(contacts));
  const std::string big(100, 'x');
  // What another device of one's own identity sent is no stranger's either.
  ASSERT_TRUE(h.keep_waiting({{"bob", "b1"}, {"me", "m1"}, {"carol", "c1"}}));
  // Then many throwaway keys, by count and by bytes, across a restart.
  ASSERT_TRUE(h.keep_waiting({{"eve1", "e1"}, {"eve2", "e2"}, {"eve3", "e3"}}));
  // The contacts were stored in the file, but the own identity is set again on each run.
  auto reopened = open(bounds);
  reopened.set_own_identity("me");
  // Strangers now hold e1, e2, e3 and two 101-byte envelopes. The count drops e1 and e2. Then 2 +
  // 101 + 101 = 204 bytes is above 203, so e3 goes too.
  ASSERT_TRUE(reopened.keep_waiting({{"eve4", big + "4"}, {"eve5", big + "5"}, {"bob", "b2"}}));
  std::vector<std::string> left;
  const auto waiting = reopened.waiting().value();
  for (const auto& p : waiting) left.push_back(p.sender);
  // Carol, not a contact yet, went with the oldest strangers; Bob's and one's own stay.
  EXPECT_EQ(left, (std::vector<std::string>{"bob", "me", "eve4", "eve5", "bob"}));
  // A contact's own traffic is still bounded by its sender's bounds.
  ASSERT_TRUE(reopened.keep_waiting({{"bob", "b3"}}));
  left.clear();
  const auto later = reopened.waiting().value();
  for (const auto& p : later) left.push_back(p.envelope.substr(0, 2));
  // Only the first two characters of each envelope are shown, so the two large ones appear as
  // "xx".
  EXPECT_EQ(left, (std::vector<std::string>{"m1", "xx", "xx", "b2", "b3"}));
  // Replaced whole: Bob removed from the contacts is a stranger again; a cleared history
  // holds no contacts.
  ASSERT_TRUE(reopened.set_contacts({}));
  // Bob is a stranger again. The five strangers, at 208 bytes, are trimmed oldest first: the two
  // large envelopes go, leaving b2, b3 and e6.
  ASSERT_TRUE(reopened.keep_waiting({{"eve6", "e6"}}));
  // Those three, with our own m1, make 4.
  EXPECT_EQ(reopened.waiting().value().size(), 4u);
  ASSERT_TRUE(reopened.set_contacts(contacts));
  // Clearing the history also removes the contacts just restored.
  ASSERT_TRUE(reopened.clear());
  ASSERT_TRUE(
      reopened.keep_waiting({{"bob", "b4"}, {"eve7", "e7"}, {"eve8", "e8"}, {"eve9", "e9"}}));
  // Eve's e7 is now the oldest envelope left.
  EXPECT_EQ(reopened.waiting().value().front().sender, "eve7");
}

// Checks that the waiting list can be read page by page, filtered to given senders.
TEST_F(HistoryTest, TheWaitingListIsReadInPagesAndOnlyFromTheSendersAsked) {
  auto h = open();
  // By seq, the envelopes arrive as e1, b1, e2, c1, b2 and e3.
  ASSERT_TRUE(h.keep_waiting({{"eve", "e1"}, {"bob", "b1"}, {"eve", "e2"}, {"carol", "c1"}}));
  ASSERT_TRUE(h.keep_waiting({{"bob", "b2"}, {"eve", "e3"}}));
  // Returns one page's envelopes and the cursor for the next page: the last seq, or `after` itself
  // when the page is empty.
  const auto read = [&](std::int64_t after, std::size_t limit,
                        std::optional<std::vector<std::string>> senders) {
    std::vector<std::string> out;
    const auto page = h.waiting(after, limit, senders).value();
    for (const auto& p : page) out.push_back(p.envelope);
    return std::pair(out, page.empty() ? after : page.back().seq);
  };
  const std::vector<std::string> contacts = {"bob", "carol"};
  // Only Bob and Carol, two at a time: b1 and c1.
  auto [first, cursor] = read(0, 2, contacts);
  EXPECT_EQ(first, (std::vector<std::string>{"b1", "c1"}));
  // From c1's seq: only b2 is left.
  auto [second, end] = read(cursor, 2, contacts);
  EXPECT_EQ(second, std::vector<std::string>{"b2"});
  // Nothing after the last.
  EXPECT_TRUE(read(end, 2, contacts).first.empty());
  // An empty list of senders selects nothing. nullopt, below, selects every sender.
  EXPECT_EQ(read(0, 100, std::vector<std::string>{}).first, std::vector<std::string>{});
  // Every sender after c1, with the largest limit there is.
  EXPECT_EQ(read(cursor, SIZE_MAX, std::nullopt).first, (std::vector<std::string>{"b2", "e3"}));
  // A sender's key is data, never SQL.
  EXPECT_TRUE(read(0, 10, std::vector<std::string>{"bob' OR 1=1 --"}).first.empty());
}

// Runs a command on the runtime's executor and blocks until its answer arrives, through a promise
// the callback fulfils.
CommandResult call(const CommandRegistry& registry, Runtime& runtime, std::string name, json args,
                   const PermissionTable* permissions = nullptr) {
  std::promise<CommandResult> done;
  registry.dispatch(
      runtime.executor(), std::move(name), std::move(args),
      [&done](CommandResult r) { done.set_value(std::move(r)); }, permissions);
  return done.get_future().get();
}

// Checks that polled envelopes are kept, and that each command refuses bad arguments.
TEST_F(HistoryTest, CommandsKeepPolledEnvelopesAndCheckTheirArguments) {
  Runtime runtime(1);
  auto h = open();
  CommandRegistry registry;
  register_history_commands(registry, h);
  // Envelopes as a relay would return them. Their sender comes from "from".
  const json envelopes = json::parse(R"([{"from":"bob","messageId":"m"},{"from":"eve"}])");
  // keep_polled wraps a poll command so that the envelopes it returns are kept in the waiting
  // list.
  registry.add(
      "poll_envelopes",
      keep_polled(h, [envelopes](json) -> asio::awaitable<CommandResult> { co_return envelopes; }));
  registry.add("poll_failing", keep_polled(h, [](json) -> asio::awaitable<CommandResult> {
                 co_return std::unexpected(std::string("Connection refused"));
               }));
  const auto table = PermissionTable::main_window();
  // The poll's answer passes through unchanged.
  EXPECT_EQ(call(registry, runtime, "poll_envelopes", {}, &table).value(), envelopes);
  // A failing poll passes its error through.
  EXPECT_EQ(call(registry, runtime, "poll_failing", {}).error(), "Connection refused");
  // Both polled envelopes are now waiting, each stored whole.
  const auto waiting = call(registry, runtime, "history:waiting", {}, &table).value();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0]["envelope"], envelopes[0]);
  EXPECT_EQ(waiting[1]["sender"], "eve");
  // Setting the contacts answers null.
  EXPECT_EQ(call(registry, runtime, "history:contacts", {{"peers", {"bob"}}}, &table).value(),
            nullptr);
  // Bob's envelopes only, at most 5.
  const auto bobs =
      call(registry, runtime, "history:waiting", {{"senders", {"bob"}}, {"limit", 5}}, &table)
          .value();
  // A key in another form of base64 is kept as the page writes keys.
  const std::string key = "+//+" + std::string(39, 'A') + "=";
  const std::string canonical = "-__-" + std::string(39, 'A');
  // A poll that returns the padded key.
  registry.add("poll_padded", keep_polled(h, [key](json) -> asio::awaitable<CommandResult> {
                 co_return json::array({{{"from", key}}});
               }));
  ASSERT_TRUE(call(registry, runtime, "poll_padded", {}, &table));
  // Filtered by the unpadded form, the envelope is still found, and it is still stored as it came.
  const auto padded = call(registry, runtime, "history:waiting",
                           {{"senders", {canonical}}, {"after", waiting[1]["seq"]}}, &table)
                          .value();
  // Only the envelope polled after Eve's.
  ASSERT_EQ(padded.size(), 1u);
  EXPECT_EQ(padded[0]["envelope"]["from"], key);
  // Only Bob's envelope among those polled first.
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0]["envelope"], envelopes[0]);

  const json message = {{"id", "u"},  {"content", "salut"}, {"from", "bob"},
                        {"to", "me"}, {"timestamp", 5},     {"sent", false}};
  // As filed: with the time it arrived, by the host's clock.
  json stored = message;
  // The next clock reading is what filing will record as the arrival time.
  stored["receivedAt"] = clock + 1000;
  const json filed = {
      {"received",
       {{{"seq", waiting[0]["seq"]}, {"peer", "bob"}, {"messageId", "m1"}, {"message", message}}}}};
  // The first filing is written and the second is refused as a repeat.
  EXPECT_EQ(call(registry, runtime, "history:add_received", filed, &table).value(),
            json::array({true}));
  EXPECT_EQ(call(registry, runtime, "history:add_received", filed, &table).value(),
            json::array({false}));
  const auto page =
      call(registry, runtime, "history:messages", {{"peer", "bob"}, {"limit", 50}}, &table).value();
  // The page holds only that message, and it has no older cursor.
  EXPECT_EQ(page, (json{{"messages", json::array({stored})}, {"older", nullptr}}));
  // Search ignores case.
  const auto found =
      call(registry, runtime, "history:search", {{"query", "SALUT"}, {"limit", 5}}, &table).value();
  ASSERT_EQ(found["found"].size(), 1u);
  EXPECT_EQ(found["found"][0]["message"], stored);
  // "salut" is marked from character 0 to 5.
  EXPECT_EQ(found["found"][0]["marks"], json::parse("[[0,5]]"));
  EXPECT_EQ(found["cancelled"], false);
  // The page around the found message holds only that message, with no cursor either way.
  const auto around =
      call(registry, runtime, "history:around",
           {{"peer", "bob"}, {"seq", found["found"][0]["seq"]}, {"limit", 5}}, &table)
          .value();
  EXPECT_EQ(around,
            (json{{"messages", json::array({stored})}, {"older", nullptr}, {"newer", nullptr}}));

  // A call that must fail, and a piece of text its error must contain.
  struct Bad {
    const char* command;
    json args;
    const char* error;
  };
  // Each error names the argument at fault in backticks. The cases include a limit of 0, a search
  // limit of 201, a 1001-character query, a 257-character peer, a 129-character message id, and
  // `before` together with `after`.
  for (const auto& bad : std::vector<Bad>{
           {"history:messages", {{"peer", "bob"}, {"limit", 0}}, "`limit`"},
           {"history:messages", {{"peer", 3}, {"limit", 5}}, "`peer`"},
           {"history:messages",
            {{"peer", "bob"}, {"limit", 5}, {"before", 3}, {"after", 1}},
            "`after`"},
           {"history:around", {{"peer", "bob"}, {"seq", 0}, {"limit", 5}}, "`seq`"},
           {"history:search", {{"query", "a"}, {"limit", 201}}, "`limit`"},
           {"history:search", {{"query", std::string(1001, 'a')}, {"limit", 5}}, "`query`"},
           {"history:search", {{"query", "a"}, {"peer", 1}, {"limit", 5}}, "`peer`"},
           {"history:append", {{"peer", "bob"}}, "`message`"},
           {"history:append", {{"peer", "bob"}, {"message", {{"id", "x"}}}}, "`content`"},
           {"history:import", {{"conversations", {{{"peerPublicKey", "a"}}}}}, "`lastMessage`"},
           {"history:import", {{"messages", {{"a", {{{"id", 1}}}}}}}, "`id`"},
           {"history:waiting", {{"limit", 0}}, "`limit`"},
           {"history:waiting", {{"after", "x"}}, "`after`"},
           {"history:waiting", {{"senders", {1}}}, "`senders`"},
           {"history:contacts", json::object(), "`peers`"},
           {"history:contacts", {{"peers", "bob"}}, "`peers`"},
           {"history:contacts", {{"peers", {"bob", 3}}}, "`peers`"},
           {"history:contacts", {{"peers", {std::string(257, 'k')}}}, "`peers`"},
           {"history:add_received", {{"seq", 1}}, "`received`"},
           {"history:add_received", {{"received", json::array()}}, "`received`"},
           {"history:add_received", {{"received", json::array({json::object()})}}, "`seq`"},
           {"history:add_received",
            {{"received",
              {{{"seq", 1},
                {"peer", "bob"},
                {"messageId", std::string(129, 'x')},
                {"message", message}}}}},
            "`messageId`"},
       }) {
    // The permission table is given, so any failure comes from the arguments.
    const auto result = call(registry, runtime, bad.command, bad.args, &table);
    ASSERT_FALSE(result) << bad.command;
    // On failure the full error text is printed.
    EXPECT_NE(result.error().find(bad.error), std::string::npos) << result.error();
  }
  // A refused import wrote nothing.
  EXPECT_EQ(order(h), (std::vector<std::string>{"bob:1:salut"}));
}

// Checks the queue, mark and draft commands, and the arguments each one refuses.
TEST_F(HistoryTest, CommandsQueueMarkAndKeepDrafts) {
  Runtime runtime(1);
  auto h = open();
  CommandRegistry registry;
  register_history_commands(registry, h);
  const auto table = PermissionTable::main_window();
  // An outgoing envelope whose "messageId" matches the message's "id".
  const json envelope = {{"to", "bob"},    {"from", "me"},      {"ciphertext", "c"}, {"nonce", "n"},
                         {"timestamp", 7}, {"messageId", "m1"}, {"signature", "s"}};
  const json message = {{"id", "m1"},  {"content", "salut"}, {"from", "me"},
                        {"to", "bob"}, {"timestamp", 7},     {"sent", true}};
  // The draft "la suite" is saved along with the envelope.
  const json queued_args = {
      {"peer", "bob"}, {"envelope", envelope}, {"message", message}, {"draft", "la suite"}};
  // Queued once; the second call writes nothing.
  EXPECT_EQ(call(registry, runtime, "history:enqueue", queued_args, &table).value(), true);
  EXPECT_EQ(call(registry, runtime, "history:enqueue", queued_args, &table).value(), false);
  // The outbox lists peer, id and the envelope as it was given.
  EXPECT_EQ(call(registry, runtime, "history:outbox", {}, &table).value(),
            json::array({{{"peer", "bob"}, {"id", "m1"}, {"envelope", envelope}}}));
  // The draft passed with enqueue was kept.
  EXPECT_EQ(call(registry, runtime, "history:draft", {{"peer", "bob"}}, &table).value(),
            "la suite");
  const json failed = {{"peer", "bob"},
                       {"ids", {"m1", "nope"}},
                       {"state", "failed"},
                       {"reason", "Failed to connect to any relay: Connection refused"}};
  // One result for each id; "nope" matches no message.
  EXPECT_EQ(call(registry, runtime, "history:mark", failed, &table).value(),
            json::array({true, false}));
  // The page now shows the state and the reason added to the message.
  auto shown = message;
  shown["state"] = "failed";
  shown["reason"] = failed["reason"];
  EXPECT_EQ(call(registry, runtime, "history:messages", {{"peer", "bob"}, {"limit", 5}}, &table)
                .value()["messages"],
            json::array({shown}));
  const auto list = call(registry, runtime, "history:conversations", {}, &table).value();
  // The conversation shows the state of its last message and its draft.
  EXPECT_EQ(list.at(0)["lastState"], "failed");
  EXPECT_EQ(list.at(0)["draft"], "la suite");
  // An empty text removes the draft.
  ASSERT_TRUE(
      call(registry, runtime, "history:set_draft", {{"peer", "bob"}, {"text", ""}}, &table));
  // With no draft, the command answers null.
  EXPECT_EQ(call(registry, runtime, "history:draft", {{"peer", "bob"}}, &table).value(), nullptr);
  // The conversation no longer has a "draft" key at all.
  EXPECT_FALSE(
      call(registry, runtime, "history:conversations", {}, &table).value().at(0).contains("draft"));

  struct Bad {
    const char* command;
    json args;
    const char* error;
  };
  // A message whose id does not match the envelope's.
  auto other = message;
  other["id"] = "m2";
  // A message that is not one we sent.
  auto theirs = message;
  theirs["sent"] = false;
  // A state that does not exist.
  auto strange = message;
  strange["state"] = "lost";
  // Each of these is refused: the envelope is missing, its id is empty or too long, the message
  // does not fit the envelope or is not ours, a state is unknown, the ids are empty or not
  // strings, a failure has no reason, or a draft has no text.
  for (const auto& bad : std::vector<Bad>{
           {"history:enqueue", {{"peer", "bob"}}, "`envelope`"},
           {"history:enqueue", {{"peer", "bob"}, {"envelope", {{"messageId", ""}}}}, "`envelope`"},
           {"history:enqueue",
            {{"peer", "bob"}, {"envelope", {{"messageId", std::string(129, 'x')}}}},
            "`envelope`"},
           {"history:enqueue",
            {{"peer", "bob"}, {"envelope", envelope}, {"message", other}},
            "`message`"},
           {"history:enqueue",
            {{"peer", "bob"}, {"envelope", envelope}, {"message", theirs}},
            "`message`"},
           {"history:enqueue",
            {{"peer", "bob"}, {"envelope", envelope}, {"message", strange}},
            "`state`"},
           {"history:mark", {{"peer", "bob"}, {"ids", {"m1"}}, {"state", "lost"}}, "`state`"},
           {"history:mark", {{"peer", "bob"}, {"ids", json::array()}, {"state", "sent"}}, "`ids`"},
           {"history:mark", {{"peer", "bob"}, {"ids", {1}}, {"state", "sent"}}, "`ids`"},
           {"history:mark", {{"peer", "bob"}, {"ids", {"m1"}}, {"state", "failed"}}, "`reason`"},
           {"history:set_draft", {{"peer", "bob"}}, "`text`"},
       }) {
    // The same permission table as before, so only the arguments are at fault.
    const auto result = call(registry, runtime, bad.command, bad.args, &table);
    ASSERT_FALSE(result) << bad.command;
    // The error names the argument at fault.
    EXPECT_NE(result.error().find(bad.error), std::string::npos) << result.error();
  }
  // None of the refused calls added to the outbox.
  EXPECT_EQ(call(registry, runtime, "history:outbox", {}, &table).value().size(), 1u);
}

// Checks that an envelope too large for any relay is neither stored nor returned.
TEST_F(HistoryTest, AnEnvelopeLargerThanAnyRelayCarriesIsNeitherKeptNorPassedOn) {
  Runtime runtime(1);
  auto h = open();
  CommandRegistry registry;
  register_history_commands(registry, h);
  const json small = {{"from", "bob"}, {"ciphertext", std::string(1000, 'A')}};
  // 15 << 20 bytes, that is 15 MiB of ciphertext.
  const json huge = {{"from", "eve"}, {"ciphertext", std::string(15 << 20, 'A')}};
  registry.add("poll_envelopes",
               keep_polled(h, [small, huge](json) -> asio::awaitable<CommandResult> {
                 co_return json::array({huge, small, huge});
               }));
  // The poll's answer keeps only the small envelope.
  EXPECT_EQ(call(registry, runtime, "poll_envelopes", {}).value(), json::array({small}));
  const auto waiting = h.waiting().value();
  ASSERT_EQ(waiting.size(), 1u);
  // Only Bob's envelope is waiting.
  EXPECT_EQ(waiting[0].sender, "bob");
  // The file stayed below 1 MiB, so neither large envelope was written.
  EXPECT_LT(std::filesystem::file_size(file), 1u << 20);
}

}  // namespace
}  // namespace vorn::host::history
