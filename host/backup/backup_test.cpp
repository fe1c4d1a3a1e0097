/*
 * Exercises backups end to end on real History files in a temporary folder: write and read round
 * trips, merging into histories that already hold part of the data, refusal of other identities
 * and damaged files with no change, automatic daily backups, and the commands the page calls. Keys
 * come from key records built from a single fill byte, so alice and bob are two fixed, distinct
 * identities. Most checks compare a text snapshot of what a person sees, taken before and after an
 * operation. CommandsTest sends each command through a registry and a runtime, with a scripted
 * file chooser standing in for the desktop dialogs.
 */
#include "host/backup/backup.hpp"

#include "host/backup/automatic.hpp"

#include "host/backup/commands.hpp"
#include "host/platform/tests/test_credentials.hpp"
#include "host/platform/tests/test_temp_dir.hpp"
#include "host/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace vorn::host::backup {
namespace {

using json = nlohmann::ordered_json;
using platform::testing::MemoryCredentials;
using platform::testing::TempDir;

// Encodes in libsodium's URL-safe alphabet without padding, as the key record fields expect.
std::string base64url(std::span<const unsigned char> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The length libsodium reports counts the terminating NUL that sodium_bin2base64 writes, so that
  // last byte is dropped from the string.
  out.resize(out.size() - 1);
  return out;
}

// A key record as the page files it, for the identity made from `fill`.
std::string key_record(unsigned char fill) {
  // libsodium must be initialised before any key derivation; a negative return means it could not
  // be, and the fixture cannot build its keys.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  // A seed of one repeated byte yields the same key pair on every run, so key_record(1) and
  // key_record(2) always differ and never change between runs.
  std::array<unsigned char, 32> seed{};
  seed.fill(fill);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return json{{"encryptionPublicKey", base64url(pk)},
              {"encryptionSecretKey", base64url(seed)},
              {"identityPublicKey", base64url(pk)},
              {"identitySecretKey", base64url(sk)}}
      .dump();
}

// When sent, the message goes from me to the peer with state received and no arrival time;
// otherwise it comes from the peer with no state and arrival 2000 + i. For example message("bob",
// 3, false) has id "bob-3", timestamp 1003 and received_at 2003. The body is padded with "lorem
// ipsum" to at least 120 characters, which gives the clear-text check a word to look for.
history::Message message(const std::string& peer, int i, bool sent) {
  std::string text = "message " + std::to_string(i) + " for " + peer + " ";
  while (text.size() < 120) text += "lorem ipsum ";
  return {peer + "-" + std::to_string(i),
          text,
          sent ? "me" : peer,
          sent ? peer : "me",
          1000 + i,
          sent,
          sent ? std::optional(history::State::received) : std::nullopt,
          {},
          sent ? std::nullopt : std::optional<std::int64_t>(2000 + i)};
}

std::string bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so the file ends up holding exactly these bytes, even when they are shorter
// than what was there before.
void put_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Everything a person sees of a history, for comparing two of them.
std::vector<std::string> seen(history::History& h) {
  // Absent state, draft and arrival time get their own placeholder words, so a missing value and
  // an empty one compare differently. The limit of 1000 messages per conversation is above the 700
  // per peer that the largest fill here writes, so nothing is cut off.
  std::vector<std::string> out;
  const auto list = h.conversations().value();
  for (const auto& c : list) {
    out.push_back(c.peer + "|" + c.last_message + "|" + std::to_string(c.last_at) + "|" +
                  std::to_string(c.unread) + "|" + c.draft.value_or("no draft"));
    const auto page = h.messages(c.peer, std::nullopt, 1000).value();
    for (const auto& m : page.messages)
      out.push_back("  " + m.id + "|" + m.content + "|" + m.from + "|" + m.to + "|" +
                    std::to_string(m.timestamp) + "|" +
                    (m.state ? std::string(history::state_name(*m.state)) : "theirs") + "|" +
                    m.reason + "|" +
                    (m.received_at ? std::to_string(*m.received_at) : "arrival unknown"));
  }
  return out;
}

// Each test gets a fresh temporary folder and an in-memory credential store. page stands for the
// page's own records, which must come back exactly as they were given.
struct BackupTest : ::testing::Test {
  TempDir dir;
  MemoryCredentials credentials;
  BackupKey alice = BackupKey::from_key_record(key_record(1)).value();
  BackupKey bob = BackupKey::from_key_record(key_record(2)).value();
  json page = json{{"contacts", json::array({{{"id", "c1"}, {"identityPublicKey", "bob"}}})},
                   {"origins", json::array({"127.0.0.1:12000"})},
                   {"settings", {{"vorn.automatic-updates", "false"}}}};

  // Opening the same profile name again reads what an earlier instance wrote, which is how the
  // tests check that data survives a restart.
  history::History open(const std::string& profile) {
    return history::History(dir.path() / profile / history::history_file_name, credentials, {},
                            [](std::string_view) {});
  }

  // Alice's history: three conversations, `per_peer` messages each, both ways.
  void fill(history::History& h, int per_peer) {
    // Direction alternates with the index: with per_peer 5, indices 0, 2 and 4 are sent and 1 and
    // 3 are received, giving 15 messages across bob, carol and dave. An ASSERT inside this helper
    // only leaves the helper, not the whole test.
    for (int i = 0; i < per_peer; ++i)
      for (const std::string peer : {"bob", "carol", "dave"})
        ASSERT_TRUE(h.append(peer, message(peer, i, i % 2 == 0)));
  }
};

// After a full import, importing the same file a second time must merge zero conversations and
// zero messages and leave the snapshot unchanged.
TEST_F(BackupTest, AFreshProfileGetsEverythingBackAndASecondImportChangesNothing) {
  auto source = open("alice");
  fill(source, 5);
  ASSERT_TRUE(source.mark_read("carol"));
  const auto file = dir.path() / file_name_for(std::chrono::system_clock::now());
  const auto written = write_backup(file, alice, source, page).value();
  EXPECT_EQ(written.conversations, 3);
  EXPECT_EQ(written.messages, 15);
  // The file holds no text in the clear.
  EXPECT_EQ(bytes_of(file).find("lorem"), std::string::npos);

  {
    // The inner scope closes this History before the same profile is reopened below, so the last
    // check can only see what reached disk.
    auto fresh = open("new-computer");
    const auto restored = read_backup(file, alice, fresh).value();
    EXPECT_EQ(restored.merged.messages, 15);
    EXPECT_EQ(restored.page, page);
    EXPECT_EQ(seen(fresh), seen(source));

    const auto again = read_backup(file, alice, fresh).value();
    EXPECT_EQ(again.merged.conversations, 0);
    EXPECT_EQ(again.merged.messages, 0);
    EXPECT_EQ(seen(fresh), seen(source));
  }
  // And it is all there after a restart.
  auto reopened = open("new-computer");
  EXPECT_EQ(seen(reopened), seen(source));
}

// What is still on its way travels too: states, drafts and the outbox; a
// message's later state wins whichever side has it.
TEST_F(BackupTest, CarriesStatesDraftsAndTheOutboxAndTheLaterStateWins) {
  auto source = open("alice");
  // A sent message with its state cleared stands for one that is still waiting in the outbox.
  auto waiting = message("bob", 10, true);
  waiting.state.reset();
  ASSERT_TRUE(source.enqueue("bob", {"bob", waiting.id, R"({"sealed":1})"}, waiting, "à suivre"));
  auto failed = message("carol", 11, true);
  ASSERT_TRUE(source.enqueue("carol", {"carol", failed.id, R"({"sealed":2})"}, failed));
  // Three queued messages now stand in three different states: bob's waiting, carol's failed with
  // a reason, and dave's received.
  ASSERT_TRUE(source.mark("carol", std::vector{failed.id}, history::State::failed, "hors ligne"));
  auto went = message("dave", 12, true);
  ASSERT_TRUE(source.enqueue("dave", {"dave", went.id, R"({"sealed":3})"}, went));
  ASSERT_TRUE(source.mark("dave", std::vector{went.id}, history::State::received, ""));
  const auto file = dir.path() / "b.vornbackup";
  ASSERT_TRUE(write_backup(file, alice, source, nullptr));

  auto fresh = open("fresh");
  ASSERT_TRUE(read_backup(file, alice, fresh));
  EXPECT_EQ(seen(fresh), seen(source));
  // The restored outbox must equal the source's, and holds two of the three queued messages.
  EXPECT_EQ(fresh.outbox().value(), source.outbox().value());
  EXPECT_EQ(fresh.outbox().value().size(), 2u);

  // Here Bob's message went further meanwhile, Carol's did too: the backup's
  // older states change neither, and the outbox keeps none of them.
  auto ahead = open("ahead");
  // In this profile bob's message is already received and has a draft of its own, and the older
  // backup must change neither.
  ASSERT_TRUE(ahead.enqueue("bob", {"bob", waiting.id, R"({"sealed":1})"}, waiting));
  ASSERT_TRUE(ahead.mark("bob", std::vector{waiting.id}, history::State::received, ""));
  ASSERT_TRUE(ahead.set_draft("bob", "mon brouillon"));
  ASSERT_TRUE(read_backup(file, alice, ahead));
  const auto bobs = ahead.messages("bob", std::nullopt, 10).value().messages;
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].state, history::State::received);
  EXPECT_EQ(ahead.draft("bob").value(), "mon brouillon");
  const auto carols = ahead.messages("carol", std::nullopt, 10).value().messages;
  ASSERT_EQ(carols.size(), 1u);
  EXPECT_EQ(carols[0].state, history::State::failed);
  EXPECT_EQ(carols[0].reason, "hors ligne");
  std::vector<std::string> queued;
  const auto outbox = ahead.outbox().value();
  for (const auto& o : outbox) queued.push_back(o.peer);
  EXPECT_EQ(queued, (std::vector<std::string>{"carol"}));

  // And a backup that went further brings the state here.
  auto behind = open("behind");
  // Here dave's message is still waiting with no state, and the backup's received state must
  // replace it.
  ASSERT_TRUE(behind.enqueue("dave", {"dave", went.id, R"({"sealed":3})"}, went));
  ASSERT_TRUE(read_backup(file, alice, behind));
  EXPECT_EQ(behind.messages("dave", std::nullopt, 10).value().messages[0].state,
            history::State::received);
}

TEST_F(BackupTest, MergesIntoAHistoryThatHasSomeOfItAndKeepsTheLaterSummary) {
  auto source = open("alice");
  fill(source, 3);
  const auto file = dir.path() / "b.vornbackup";
  ASSERT_TRUE(write_backup(file, alice, source, nullptr));

  auto target = open("other");
  // This message is also in the backup, so the backup's 9 messages add 8 new ones.
  ASSERT_TRUE(target.append("bob", message("bob", 0, true)));      // also in the backup
  ASSERT_TRUE(target.append("erin", message("erin", 50, false)));  // only here, and latest
  const auto restored = read_backup(file, alice, target).value();
  EXPECT_EQ(restored.merged.messages, 8);
  EXPECT_TRUE(restored.page.is_null());

  const auto list = target.conversations().value();
  ASSERT_EQ(list.size(), 4u);
  // erin's timestamp of 1050 is later than any message in the backup (1000 to 1002), so her
  // conversation comes first.
  EXPECT_EQ(list[0].peer, "erin");
  // The three backed-up conversations all end at timestamp 1002, so whichever comes second is
  // checked. Its summary must be message 2, and the content does not depend on the sent flag.
  EXPECT_EQ(list[1].last_message, message(list[1].peer, 2, false).content);
  const auto bobs = target.messages("bob", std::nullopt, 100).value().messages;
  // The duplicate bob message is stored only once: 3 messages, not 4.
  EXPECT_EQ(bobs.size(), 3u);
}

// A file written before messages kept their arrival time imports as it
// was; a damaged arrival time is damage like any other.
TEST_F(BackupTest, AFileOfAnEarlierVersionImportsAndItsMessagesHaveNoArrivalTime) {
  // Builds the file with SealedWriter, without write_backup, as one JSON record per line, so a
  // record can be given in a shape write_backup would not write.
  const auto sealed = [&](const std::string& name, const std::string& message) {
    const auto file = dir.path() / name;
    auto out = SealedWriter::create(file, alice).value();
    EXPECT_TRUE(out.write(
        R"({"about":{"kind":"vorn-sauvegarde","createdAt":1,"messages":1}})"
        "\n"
        R"({"page":null})"
        "\n"
        R"({"conversation":{"peer":"bob","lastMessage":"salut","lastMessageAt":7,"unread":1}})"
        "\n" +
        message + "\n"));
    EXPECT_TRUE(out.finish());
    return file;
  };
  // The message record has no receivedAt field at all.
  const std::string earlier =
      R"({"message":{"peer":"bob","id":"b1","content":"salut","from":"bob","to":"me","timestamp":7,"sent":false}})";
  auto target = open("target");
  ASSERT_EQ(
      read_backup(sealed("earlier.vornbackup", earlier), alice, target).value().merged.messages, 1);
  const auto bobs = target.messages("bob", std::nullopt, 10).value().messages;
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].timestamp, 7);
  EXPECT_EQ(bobs[0].received_at, std::nullopt);

  for (const auto* bad : {R"("soon")", "1.5", "null"}) {
    auto copy = earlier;
    // Inserts the field before the two closing braces, giving for example
    // ...,"sent":false,"receivedAt":1.5}}. A string, a fraction and null must each be refused as
    // damage.
    copy.insert(copy.size() - 2, std::string(R"(,"receivedAt":)") + bad);
    auto other = open("other");
    EXPECT_EQ(read_backup(sealed("bad.vornbackup", copy), alice, other).error(),
              std::string(refused_damaged))
        << bad;
    // The conversation line before the bad message must not be kept either: the import is all or
    // nothing.
    EXPECT_TRUE(other.conversations().value().empty()) << bad;
  }
}

// Every refused file leaves the history exactly as it was, and says why.
TEST_F(BackupTest, RefusesOtherIdentitiesAndDamagedFilesAndChangesNothing) {
  auto source = open("alice");
  // 700 per peer gives 2100 messages, enough for the file to exceed three chunks, so there is a
  // first, a middle and a last chunk to damage.
  fill(source, 700);  // several chunks
  const auto good = dir.path() / "good.vornbackup";
  ASSERT_TRUE(write_backup(good, alice, source, page));
  const std::string bytes = bytes_of(good);
  ASSERT_GT(bytes.size(), 3 * chunk_bytes);

  auto target = open("target");
  ASSERT_TRUE(target.append("bob", message("bob", 9999, false)));
  const auto before = seen(target);

  const auto flipped = [&](std::size_t at) {
    std::string copy = bytes;
    // Flips only the lowest bit of one byte, the smallest change that is still a change.
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return copy;
  };
  constexpr std::size_t header = 66;
  const std::string damaged(refused_damaged);
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> make;
    std::string text;
    bool with_bob_key = false;
  };
  const auto file_with = [&](const std::string& name, const std::string& content) {
    return [&, name, content] {
      put_bytes(dir.path() / name, content);
      return dir.path() / name;
    };
  };
  // Every case is read into the same target, so each refusal must leave it unchanged or the next
  // comparison fails. Only the start of each error message is compared, which is why "missing" can
  // give just a prefix.
  const std::vector<Case> cases = {
      {"another identity's", [&] { return good; }, std::string(refused_other_identity), true},
      {"magic changed", file_with("magic", flipped(0)), damaged},
      {"key id changed", file_with("keyid", flipped(12)), damaged},
      {"stream header changed", file_with("stream", flipped(40)), damaged},
      {"first chunk changed", file_with("first", flipped(header + 100)), damaged},
      {"middle chunk changed", file_with("middle", flipped(bytes.size() / 2)), damaged},
      {"last chunk changed", file_with("last", flipped(bytes.size() - 3)), damaged},
      {"cut short", file_with("cut", bytes.substr(0, bytes.size() - 1000)), damaged},
      {"cut after the first chunk",
       file_with("cut-first", bytes.substr(0, header + 4 + chunk_bytes + 17)), damaged},
      {"a byte more", file_with("longer", bytes + "x"), damaged},
      {"header only", file_with("header", bytes.substr(0, header)), damaged},
      {"empty", file_with("empty", ""), damaged},
      {"a folder", [&] { return dir.path(); }, damaged},
      {"a named pipe no one writes to",
       [&] {
         const auto path = dir.path() / "pipe";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       damaged},
      {"missing", [&] { return dir.path() / "nothing-here"; }, "Impossible de lire"},
      {"10 GB of zeros",
       [&] {
         const auto path = dir.path() / "zeros";
         const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
         // ftruncate makes a sparse file of 10 GiB that takes almost no disk space; it must be
         // refused without first reading it all.
         EXPECT_EQ(::ftruncate(fd, 10LL * 1024 * 1024 * 1024), 0);  // sparse
         ::close(fd);
         return path;
       },
       damaged},
  };
  for (const auto& c : cases) {
    const auto outcome = read_backup(c.make(), c.with_bob_key ? bob : alice, target);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().substr(0, c.text.size()), c.text) << c.name;
    EXPECT_EQ(seen(target), before) << c.name;
  }
  // A fresh instance of the same profile shows that no refused import reached the disk.
  auto restarted = open("target");
  EXPECT_EQ(seen(restarted), before);
}

// A backup that could not be written leaves no file behind, not even a part.
TEST_F(BackupTest, AFailedExportLeavesNoFile) {
  auto source = open("alice");
  fill(source, 2);
  // Three failures: a parent folder that does not exist, an array given as the page's records, and
  // a history opened while the credential store is locked.
  EXPECT_FALSE(write_backup(dir.path() / "no-such-folder" / "b.vornbackup", alice, source, page));
  EXPECT_FALSE(write_backup(dir.path() / "b.vornbackup", alice, source, json::array()));
  credentials.locked = true;
  auto locked = history::History(dir.path() / "alice" / history::history_file_name, credentials, {},
                                 [](std::string_view) {});
  EXPECT_FALSE(write_backup(dir.path() / "b.vornbackup", alice, locked, page));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  // Only the alice profile folder is left, so none of the failed exports left a file behind,
  // partial or temporary.
  EXPECT_EQ(left, (std::vector<std::string>{"alice"}));
}

TEST_F(BackupTest, AutomaticBackupsRunOnceADayAndKeepTheLastSeven) {
  auto h = open("alice");
  fill(h, 1);
  const auto folder = dir.path() / "backups";
  std::filesystem::create_directories(folder);
  dir.write("backups/notes.txt", "mine");
  dir.write("backups/vorn-sauvegarde-old.vornbackup", "not one of the daily names");
  AutomaticBackups automatic(dir.path() / "alice" / automatic_file_name);
  // Day n is 20000 + n days after the epoch, which gives nine consecutive dates, one per run.
  const auto day = [](int n) {
    return std::chrono::system_clock::time_point(std::chrono::days(20'000 + n));
  };

  // Off by default, and off does nothing.
  EXPECT_FALSE(automatic.settings().value().enabled);
  EXPECT_FALSE(automatic.run_if_due(alice, h, page, day(0)).value());
  // Enabling without a folder is refused, so the first call fails and the second, with a folder,
  // succeeds.
  EXPECT_FALSE(automatic.set({.enabled = true, .folder = std::nullopt}));
  ASSERT_TRUE(automatic.set({.enabled = true, .folder = folder}));

  // The first run on each day writes a backup; a second run five hours later on the same day
  // writes nothing.
  for (int n = 0; n < 9; ++n) {
    EXPECT_TRUE(automatic.run_if_due(alice, h, page, day(n)).value()) << n;
    EXPECT_FALSE(automatic.run_if_due(alice, h, page, day(n) + std::chrono::hours(5)).value());
  }
  // The list is newest first: the nine runs leave days 2 to 8, and days 0 and 1 are deleted.
  const auto kept = backups_in(folder);
  ASSERT_EQ(kept.size(), automatic_kept);
  EXPECT_EQ(kept.front().filename(), file_name_for(day(8)));
  EXPECT_EQ(kept.back().filename(), file_name_for(day(2)));
  // Files that do not carry the daily name pattern are left alone, even one with the same prefix
  // and extension.
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder / "vorn-sauvegarde-old.vornbackup"));

  // The choice holds across a restart, and the newest backup opens.
  AutomaticBackups again(dir.path() / "alice" / automatic_file_name);
  EXPECT_EQ(again.settings().value().folder, folder);
  EXPECT_EQ(again.newest().value(), file_name_for(day(8)));
  auto fresh = open("fresh");
  ASSERT_TRUE(read_backup(kept.front(), alice, fresh));
  EXPECT_EQ(seen(fresh), seen(h));
}

// Answers every dialog with next, where nullopt stands for the person cancelling, and records the
// name suggested for saving.
class ScriptedChooser final : public platform::FileChooser {
 public:
  std::optional<std::filesystem::path> next;
  std::string suggested;
  std::expected<std::optional<std::filesystem::path>, std::string> choose_save(
      std::string_view, std::string_view name) override {
    suggested = name;
    return next;
  }
  std::expected<std::optional<std::filesystem::path>, std::string> choose_open(
      std::string_view) override {
    return next;
  }
  std::expected<std::optional<std::filesystem::path>, std::string> choose_folder(
      std::string_view) override {
    return next;
  }
};

struct CommandsTest : BackupTest {
  Runtime runtime{2};
  CommandRegistry registry;
  ScriptedChooser chooser;
  // Blocks the test thread on a promise until the registry calls back with the result.
  CommandResult invoke(const std::string& name, json args = json::object()) {
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    registry.dispatch(runtime.executor(), name, std::move(args),
                      [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    return future.get();
  }
};

TEST_F(CommandsTest, ThePageChoosesNothingButThePersonDoes) {
  auto h = open("alice");
  fill(h, 2);
  BackupCommands commands(registry, h, credentials, {.chooser = &chooser});

  const auto file = dir.path() / "chosen.vornbackup";
  // No key record is filed yet, so the export fails before any dialog opens.
  EXPECT_EQ(invoke("backup:export", {{"page", page}}).error(),
            "Aucune identité sur cet ordinateur : créez-la ou restaurez-la d'abord");
  credentials.items["vorn_keys"] = key_record(1);

  // The page cannot name a file; the dialog does.
  const auto named = invoke("backup:export", {{"path", file.string()}});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().find("`path`"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file));

  // chooser.next is still empty, so the dialog counts as cancelled and the answer is null.
  EXPECT_EQ(invoke("backup:export", {{"page", page}}).value(), json(nullptr));  // cancelled
  chooser.next = file;
  const auto exported = invoke("backup:export", {{"page", page}}).value();
  // fill(h, 2) wrote 2 messages to each of 3 peers: 6.
  EXPECT_EQ(exported["messages"], 6);
  EXPECT_TRUE(chooser.suggested.starts_with("vorn-sauvegarde-"));
  EXPECT_TRUE(chooser.suggested.ends_with(".vornbackup"));
  // Once the export is finished, nothing is running, and done and total keep the last run's count.
  EXPECT_EQ(invoke("backup:progress").value(),
            (json{{"running", false}, {"operation", nullptr}, {"done", 6}, {"total", 6}}));

  // The chooser still returns the exported file and the history already has all of it, so nothing
  // is merged, but the page's records still come back.
  const auto imported = invoke("backup:import").value();
  EXPECT_EQ(imported["messages"], 0);
  EXPECT_EQ(imported["page"], page);

  // Another identity's key opens nothing.
  credentials.items["vorn_keys"] = key_record(3);
  EXPECT_EQ(invoke("backup:import").error(), refused_other_identity);
}

}  // namespace
}  // namespace vorn::host::backup
