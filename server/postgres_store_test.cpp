/*
 * Runs PostgresStore against a live PostgreSQL test server: schema migration and upgrades, mailbox
 * push, poll, acknowledge and upkeep, per-device acknowledgement, arrival notifications with the
 * ArrivalListener, and ledger transfers and faucet grants. PostgresStoreTest builds a migrated
 * store on the fixture's connection and offers helpers that read pending message ids or a single
 * integer back through raw SQL. Tests standing in for several relay processes give each thread its
 * own connection and its own PostgresStore, so only the database can serialise them.
 * PostgresDevicesTest adds helpers for version-2 delivery with two fixed device ids.
 */
#include "server/postgres_store.hpp"

#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "pq/test_server.hpp"
#include "server/arrival_listener.hpp"
#include "server/test_identity.hpp"

namespace vorn::relay_server {
namespace {

using namespace std::chrono_literals;
using testing::make_identity;
using testing::signed_envelope;

class PostgresStoreTest : public pq::testing::ServerTest {
 protected:
  // Returns early when the base fixture skipped (no server) or failed, so `conn` is never
  // dereferenced then; the ASSERT stops every test whose migration fails.
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The store is optional because it can only be built once the base fixture has opened `conn`.
    store.emplace(*conn);
    ASSERT_TRUE(store->migrate().has_value());
  }

  // Signs an envelope and parses it back with read_envelope, so the test holds the same Envelope a
  // relay would after reading it off the wire.
  Envelope envelope(const testing::Identity& from, const testing::Identity& to,
                    const std::string& id) {
    auto read = read_envelope(signed_envelope(from, to, id));
    EXPECT_TRUE(read.has_value());
    return *read;
  }
  static Bytes key(const testing::Identity& identity) {
    return Bytes(identity.public_key.begin(), identity.public_key.end());
  }
  // Message ids of the recipient's pending envelopes with id up to `up_to`, at most 100, in the
  // order pending returns them; the default INT64_MAX takes every one.
  std::vector<std::string> waiting(const testing::Identity& to, std::int64_t up_to = INT64_MAX) {
    auto pending = store->pending(key(to), up_to, 100);
    EXPECT_TRUE(pending.has_value());
    std::vector<std::string> ids;
    for (const auto& stored : *pending) ids.push_back(stored.envelope.message_id);
    return ids;
  }
  // Returns the integer in row 0, column 0; a failed query or a cell with no integer gives -1, so
  // the comparison fails instead of crashing.
  std::int64_t number(std::string_view sql) {
    auto r = conn->execute(sql);
    EXPECT_TRUE(r.has_value());
    return r ? r->integer(0, 0).value_or(-1) : -1;
  }

  std::optional<PostgresStore> store;
  testing::Identity alice = make_identity(1), bob = make_identity(2);
};

// A second migrate on a migrated database must succeed, then three concurrent starters each
// migrate over their own connection and must leave exactly one relay_schema row at the current
// version.
TEST_F(PostgresStoreTest, MigrationRunsOnceAndRefusesANewerSchema) {
  ASSERT_TRUE(store->migrate().has_value());
  // Processes starting together: each migrates, one after the other, and all agree.
  std::vector<std::thread> starters;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 3; ++i)
    starters.emplace_back([&] {
      auto c = pq::Connection::open(info());
      // A connection that fails to open counts as a failure just like a refused migration.
      if (!c || !PostgresStore(*c).migrate()) ++failures;
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(number("SELECT count(*) FROM relay_schema"), 1);
  EXPECT_EQ(number("SELECT version FROM relay_schema"), postgres_schema_version);

  // Raising the stored version by one makes the database look newer: with version 3 the error
  // reads "schema version 4, newer than this relay's 3".
  ASSERT_TRUE(conn->execute("UPDATE relay_schema SET version = version + 1").has_value());
  auto newer = store->migrate();
  ASSERT_FALSE(newer.has_value());
  const auto ours = std::to_string(postgres_schema_version);
  EXPECT_EQ(newer.error(), "Relay database has schema version " +
                               std::to_string(postgres_schema_version + 1) +
                               ", newer than this relay's " + ours + "; upgrade the relay");
}

// Dropping refused_transfers and setting version 2 recreates a version-2 database; migrate must
// add the table back and record the current version.
TEST_F(PostgresStoreTest, AVersion2DatabaseGainsTheRefusedTransfers) {
  ASSERT_TRUE(conn->execute("DROP TABLE refused_transfers").has_value());
  ASSERT_TRUE(conn->execute("UPDATE relay_schema SET version = 2").has_value());
  ASSERT_TRUE(store->migrate().has_value());
  EXPECT_EQ(number("SELECT version FROM relay_schema"), postgres_schema_version);

  // Refused for want of funds without an expiry: refused for good, even once funds arrive; with
  // an expiry it may be sent again until then.
  const Transfer unfunded{
      .from = "alice", .to = "bob", .amount = 500, .nonce = 1, .expires_at = {}};
  // Differs from `unfunded` only in nonce 2 and expiry 100, so the ledger treats it as a separate
  // transfer.
  Transfer expiring = unfunded;
  expiring.nonce = 2;
  expiring.expires_at = 100;
  EXPECT_EQ(store->transfer(unfunded, 10)->message, "Insufficient balance");
  EXPECT_EQ(store->transfer(expiring, 10)->message, "Insufficient balance");
  // Alice is funded at 11, after both refusals at 10: the one without expiry stays refused at 12,
  // the expiring one is accepted at 13, before its expiry of 100.
  ASSERT_TRUE(store->faucet("alice", 1000, FaucetCaps{.address = 1000}, {}, 11)->success);
  auto again = store->transfer(unfunded, 12);
  EXPECT_FALSE(again->accepted);
  EXPECT_EQ(again->message, "Transfer refused before; sign a new one with an expiry");
  EXPECT_TRUE(store->transfer(expiring, 13)->accepted);
  // Forgotten after the retention, with the faucet grants' upkeep.
  EXPECT_GE(*store->purge_grants(10 + refused_retention_ms + 1), 1);
  EXPECT_EQ(number("SELECT count(*) FROM refused_transfers"), 0);
}

// Drops the three tables a version-1 database lacks; the envelope pushed beforehand must survive
// migration, and see_device writing a row shows the devices table exists again.
TEST_F(PostgresStoreTest, AVersion1DatabaseGainsTheDeviceTablesAndKeepsItsEnvelopes) {
  EXPECT_EQ(store->push(envelope(alice, bob, "old"), 10), PushResult::stored);
  ASSERT_TRUE(conn->execute("DROP TABLE device_acks, devices, refused_transfers; "
                            "UPDATE relay_schema SET version = 1")
                  .has_value());
  ASSERT_TRUE(store->migrate().has_value());
  EXPECT_EQ(number("SELECT version FROM relay_schema"), postgres_schema_version);
  EXPECT_EQ(waiting(bob), std::vector<std::string>{"old"});
  ASSERT_TRUE(store->see_device(key(bob), Bytes(16, 1), 20).has_value());
  EXPECT_EQ(number("SELECT count(*) FROM devices"), 1);
}

// Repeating message id m1 from the same sender is a duplicate, not a second envelope.
TEST_F(PostgresStoreTest, PushPollAcknowledgeAsTheMailboxDoes) {
  for (const char* id : {"m1", "m2"})
    EXPECT_EQ(store->push(envelope(alice, bob, id), 10), PushResult::stored);
  EXPECT_EQ(store->push(envelope(alice, bob, "m1"), 11), PushResult::duplicate);

  // The mark taken for poll timestamp 500 bounds what this poll may see: m3, pushed after it,
  // falls past the mark and is left out.
  auto mark = store->poll_mark(key(bob), 500, 64);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(store->push(envelope(alice, bob, "m3"), 12), PushResult::stored);
  EXPECT_EQ(waiting(bob, *mark), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(store->poll_mark(key(bob), 500, 64), mark) << "a replay keeps its first mark";

  auto pending = store->pending(key(bob), *mark, 100);
  std::vector<std::int64_t> ids;
  for (const auto& s : *pending) ids.push_back(s.id);
  EXPECT_EQ(pending->at(0).envelope.ciphertext, envelope(alice, bob, "m1").ciphertext);
  // Acknowledging with the same poll timestamp 500 removes both; replaying timestamp 500 is
  // refused, and the delivered id m1 stays remembered as a duplicate.
  auto ack = store->acknowledge(key(bob), 500, ids, 20);
  ASSERT_TRUE(ack.has_value()) << ack.error();
  EXPECT_TRUE(ack->accepted);
  EXPECT_EQ(ack->removed, 2);
  auto replayed = store->acknowledge(key(bob), 500, ids, 21);
  EXPECT_FALSE(replayed->accepted) << "only a newer poll may remove";
  EXPECT_EQ(waiting(bob), (std::vector<std::string>{"m3"}));
  EXPECT_EQ(store->push(envelope(alice, bob, "m1"), 22), PushResult::duplicate)
      << "a delivered id is remembered";

  // Past their retention, delivered ids are forgotten, in batches.
  EXPECT_EQ(store->purge_delivered(21), 2);
  EXPECT_EQ(store->purge_delivered(21), 0);
}

TEST_F(PostgresStoreTest, QuotaAndExpiryKeepTheUsageRight) {
  // Room for exactly three envelopes whose ciphertext is 64 bytes, so "d" is over quota while "a"
  // is still reported as a duplicate at full quota.
  const MailboxQuota quota{.bytes = 3 * (envelope_overhead_bytes + 64)};
  auto sized = [&](const std::string& id) {
    auto e = envelope(alice, bob, id);
    // A fixed 64-byte ciphertext makes every envelope in this test weigh the same toward the
    // quota.
    e.ciphertext.assign(64, 7);
    return e;
  };
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(store->push(sized(id), 10, quota), PushResult::stored);
  EXPECT_EQ(store->push(sized("d"), 10, quota), PushResult::over_quota);
  EXPECT_EQ(store->push(sized("a"), 10, quota), PushResult::duplicate);

  // Many old envelopes expire a batch at a time; the usage follows.
  ASSERT_TRUE(conn->execute(R"sql(
      INSERT INTO envelopes(recipient, sender, message_id, ciphertext, nonce, timestamp, signature, received_at)
      SELECT '\x01'::bytea, '\x02'::bytea, 'old' || n, '\x00'::bytea, '\x00'::bytea, 0, '\x00'::bytea, 5
      FROM generate_series(1, 2500) n;
      INSERT INTO mailbox_usage VALUES('\x01'::bytea, 2500 * 513))sql")
                  .has_value());
  std::vector<std::int64_t> batches;
  for (;;) {
    // A cut-off of 6 takes the seeded rows received at 5 but not bob's three received at 10; with
    // upkeep_batch_rows 1000, the 2500 go as 1000, 1000, 500, and the fourth call returns 0.
    auto n = store->expire_waiting(6, 100);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    batches.push_back(*n);
  }
  EXPECT_EQ(batches, (std::vector<std::int64_t>{1000, 1000, 500}));
  EXPECT_EQ(number("SELECT bytes FROM mailbox_usage WHERE recipient = '\\x01'"), 0);
  EXPECT_EQ(waiting(bob).size(), 3u) << "newer envelopes stay";
}

TEST_F(PostgresStoreTest, APushIsAnnouncedAfterItsCommit) {
  auto listener = open();
  ASSERT_TRUE(listener.listen(arrival_channel).has_value());
  // The channel spans the database, where other tests push at the same time: only this test's
  // recipient counts.
  const auto dave = make_identity(41);
  EXPECT_EQ(store->push(envelope(alice, dave, "n1"), 10), PushResult::stored);
  EXPECT_EQ(store->push(envelope(alice, dave, "n1"), 10), PushResult::duplicate);
  EXPECT_EQ(store->push(envelope(alice, dave, "n2"), 10), PushResult::stored);
  std::vector<Bytes> heard;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       heard.size() < 2 && std::chrono::steady_clock::now() < until;) {
    auto batch = listener.wait_notifications(100ms);
    ASSERT_TRUE(batch.has_value());
    for (const auto& n : *batch)
      if (arrival_recipient(n.payload) == key(dave)) heard.push_back(arrival_recipient(n.payload));
  }
  // An extra 200 ms wait would catch a third announcement, which would show the duplicate push had
  // been announced too.
  auto late = listener.wait_notifications(200ms);
  for (const auto& n : *late)
    if (arrival_recipient(n.payload) == key(dave)) heard.push_back(arrival_recipient(n.payload));
  EXPECT_EQ(heard.size(), 2u) << "one per stored push; a duplicate is not announced";
}

TEST_F(PostgresStoreTest, TheListenerHearsArrivalsAndComesBackAfterALoss) {
  const auto erin = make_identity(42);
  std::mutex mutex;
  std::condition_variable arrived;
  int heard = 0;
  std::vector<std::string> events;
  // Both callbacks run on the loop thread, so the counters they touch are shared under `mutex` and
  // signalled through `arrived`.
  ArrivalListener listener(
      info(),
      [&](Bytes recipient) {
        std::lock_guard lock(mutex);
        if (recipient == key(erin)) ++heard;
        arrived.notify_all();
      },
      [&](std::string line) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(line));
        arrived.notify_all();
      },
      50ms);
  // The relay's event loop, on a thread of its own here.
  asio::io_context loop;
  // Keeps loop.run from returning while the listener has no work queued yet.
  auto work = asio::make_work_guard(loop);
  listener.start(loop.get_executor());
  std::thread running([&] { loop.run(); });
  // Declared after the listener and loop, Stop is destroyed first: it stops and joins the loop
  // thread even when an ASSERT leaves the test early, so no joinable thread is destroyed.
  struct Stop {
    asio::io_context& loop;
    std::thread& running;
    ~Stop() {
      loop.stop();
      running.join();
    }
  } stop{loop, running};
  auto wait_for = [&](auto done) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, done);
  };
  // Each attempt pushes a fresh id (prefix plus attempt number), so none is a duplicate, and waits
  // up to 100 ms for `heard` to reach `count`, for at most 100 attempts.
  auto push_until_heard = [&](int count, const std::string& id) {
    // The listener may not be listening yet: push again until it hears.
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(store->push(envelope(alice, erin, id + std::to_string(i)), 10), PushResult::stored);
      std::unique_lock lock(mutex);
      if (arrived.wait_for(lock, 100ms, [&] { return heard >= count; })) return true;
    }
    return false;
  };
  ASSERT_TRUE(push_until_heard(1, "a"));

  // Kills the listener's session by its application name; the listener must report the loss,
  // listen again, and hear later pushes.
  ASSERT_TRUE(conn->execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                            "WHERE application_name = 'vorn-relay listener'")
                  .has_value());
  const int before = [&] {
    std::lock_guard lock(mutex);
    return heard;
  }();
  ASSERT_TRUE(push_until_heard(before + 1, "b"));
  ASSERT_TRUE(wait_for([&] { return events.size() >= 2; }));
  // The loop thread may still append to `events`, so it is read under the lock.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(events[0].starts_with("vorn-relay: lost the arrivals connection: ")) << events[0];
  EXPECT_EQ(events[1], "vorn-relay: listening for arrivals again");
}

// Version-2 delivery, as the SQLite mailbox keeps it.
class PostgresDevicesTest : public PostgresStoreTest {
 protected:
  std::vector<std::string> unacknowledged(const Bytes& device) {
    auto pending = store->pending_for_device(key(bob), device, 100);
    EXPECT_TRUE(pending.has_value()) << pending.error();
    std::vector<std::string> ids;
    if (pending)
      for (const auto& stored : *pending) ids.push_back(stored.envelope.message_id);
    return ids;
  }
  // Builds keys pairing alice's key with each id and acknowledges through a store on `c`, so
  // threads can use connections of their own; now is fixed at 100, and -1 marks a failed call.
  std::int64_t acknowledge(pq::Connection& c, const Bytes& device,
                           const std::vector<std::string>& ids, std::int64_t live_since = 0) {
    std::vector<EnvelopeKey> keys;
    for (const auto& id : ids) keys.push_back({key(alice), id});
    auto r = PostgresStore(c).acknowledge_for_device(key(bob), device, keys, live_since, 100);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->removed : -1;
  }
  // coalesce turns an empty mailbox_usage into 0 rather than NULL.
  std::int64_t usage() { return number("SELECT coalesce(sum(bytes), 0) FROM mailbox_usage"); }

  using Ids = std::vector<std::string>;
  const Bytes laptop = Bytes(16, 'L'), desktop = Bytes(16, 'D');
};

TEST_F(PostgresDevicesTest, EachDeviceAcknowledgesForItselfAndTheLastRemoves) {
  for (const char* id : {"m1", "m2"})
    EXPECT_EQ(store->push(envelope(alice, bob, id), 10), PushResult::stored);
  const auto full = usage();
  for (const auto& device : {laptop, desktop})
    ASSERT_TRUE(store->see_device(key(bob), device, 10).has_value());
  EXPECT_EQ(unacknowledged(laptop), (Ids{"m1", "m2"}));
  EXPECT_EQ(unacknowledged(laptop), (Ids{"m1", "m2"})) << "reading removes nothing";

  // Removes nothing while the desktop, also seen at 10, still holds both envelopes; the unknown id
  // "nope" is ignored.
  EXPECT_EQ(acknowledge(*conn, laptop, {"m1", "m2", "nope"}), 0);
  EXPECT_EQ(unacknowledged(laptop), Ids{});
  EXPECT_EQ(unacknowledged(desktop), (Ids{"m1", "m2"}));
  EXPECT_EQ(usage(), full) << "nothing removed yet";

  // A key naming the right id from another sender, and a key holding a zero byte, change nothing.
  std::vector<EnvelopeKey> odd = {{key(bob), "m1"}, {key(alice), std::string("m1\0x", 4)}};
  auto none = store->acknowledge_for_device(key(bob), desktop, odd, 0, 100);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(none->removed, 0);
  // Listing m1 twice in one call still removes it once, as the desktop was its last holder; usage
  // halves because m1 and m2 weigh the same.
  EXPECT_EQ(acknowledge(*conn, desktop, {"m1", "m1"}), 1);
  EXPECT_EQ(acknowledge(*conn, desktop, {"m1"}), 0) << "a replay removes nothing more";
  EXPECT_EQ(waiting(bob), Ids{"m2"});
  EXPECT_EQ(usage(), full / 2);
  EXPECT_EQ(store->push(envelope(alice, bob, "m1"), 11), PushResult::duplicate);
  // m1's acknowledgements went with m1, leaving only the laptop's acknowledgement of m2.
  EXPECT_EQ(number("SELECT count(*) FROM device_acks"), 1) << "only m2's, by the laptop";
}

// Over 40 rounds both devices acknowledge the same envelope at once on separate connections; every
// envelope must be removed exactly once and none stranded with each side believing the other still
// holds it.
TEST_F(PostgresDevicesTest, TwoProcessesTakingTheLastAcknowledgementsAtOnceRemoveEveryEnvelope) {
  constexpr int rounds = 40;
  Ids ids;
  for (int i = 0; i < rounds; ++i) ids.push_back("r" + std::to_string(i));
  for (const auto& id : ids)
    ASSERT_EQ(store->push(envelope(alice, bob, id), 10), PushResult::stored);
  for (const auto& device : {laptop, desktop})
    ASSERT_TRUE(store->see_device(key(bob), device, 10).has_value());
  std::atomic<std::int64_t> removed = 0;
  // arrive_and_wait blocks until both threads reach it, lining them up before every
  // acknowledgement.
  std::barrier together(2);
  std::vector<std::thread> processes;
  for (const auto& device : {laptop, desktop})
    processes.emplace_back([&, device] {
      auto c = open();
      // Both devices acknowledge the same envelope at the same moment, round after round.
      for (const auto& id : ids) {
        together.arrive_and_wait();
        removed += acknowledge(c, device, {id});
      }
    });
  for (auto& p : processes) p.join();
  EXPECT_EQ(removed, rounds) << "each envelope removed once, by whichever came second";
  EXPECT_EQ(waiting(bob), Ids{});
  EXPECT_EQ(usage(), 0);
}

TEST_F(PostgresDevicesTest, ADeviceSilentPastTheRetentionHoldsNothingBack) {
  constexpr std::int64_t t = 1'700'000'000'000;  // times as the relay passes them
  for (const char* id : {"m1", "m2", "m3"})
    EXPECT_EQ(store->push(envelope(alice, bob, id), 10), PushResult::stored);
  ASSERT_TRUE(store->see_device(key(bob), desktop, t + 10).has_value());
  ASSERT_TRUE(store->see_device(key(bob), laptop, t + 50'000).has_value());
  // live_since 0 keeps the desktop, seen at t + 10, counted as live, so the laptop's
  // acknowledgements remove nothing.
  EXPECT_EQ(acknowledge(*conn, laptop, {"m1", "m2"}), 0) << "the desktop is still live";

  // The desktop falls silent: settling removes what the laptop kept and forgets the desktop.
  auto settled = store->settle_devices(t + 30'000, t + 100'000);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(*settled, 2);
  EXPECT_EQ(store->settle_devices(t + 30'000, t + 100'000), 0);
  EXPECT_EQ(number("SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM device_acks"), 0);
  EXPECT_EQ(waiting(bob), Ids{"m3"});
  EXPECT_EQ(acknowledge(*conn, laptop, {"m3"}, t + 30'000), 1) << "the laptop alone now decides";
  EXPECT_EQ(usage(), 0);

  // A device seen once a minute at most rewrites its row.
  ASSERT_TRUE(store->see_device(key(bob), laptop, t + 80'000).has_value());
  EXPECT_EQ(number("SELECT last_seen FROM devices"), t + 50'000);
  ASSERT_TRUE(store->see_device(key(bob), laptop, t + 120'000).has_value());
  EXPECT_EQ(number("SELECT last_seen FROM devices"), t + 120'000);
}

// A database server that accepts and then says nothing must not hold up the event loop that
// the listener shares with every client.
TEST(ArrivalListenerAlone, ASilentServerNeitherBlocksTheLoopNorIsWaitedForForever) {
  asio::io_context loop;
  // Port 0 picks a free loopback port; accepting lets the listener's connect succeed and then hear
  // nothing, unlike a refused connection that fails at once.
  asio::ip::tcp::acceptor silent(loop, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket accepted(loop);
  silent.async_accept(accepted, [](const std::error_code&) {});
  std::vector<std::string> events;
  ArrivalListener listener(
      "host=127.0.0.1 port=" + std::to_string(silent.local_endpoint().port()) + " dbname=relay",
      [](const Bytes&) {}, [&](std::string line) { events.push_back(std::move(line)); }, 10s,
      300ms);
  listener.start(loop.get_executor());
  int ticks = 0;
  asio::steady_timer tick(loop);
  // Re-arms the 20 ms timer until 25 ticks; 600 ms allows about 30, and at least 20 proves the
  // loop was not blocked by the listener's connection attempt.
  std::function<void()> again = [&] {
    tick.expires_after(20ms);
    tick.async_wait([&](const std::error_code&) {
      if (++ticks < 25) again();
    });
  };
  again();
  const auto started = std::chrono::steady_clock::now();
  loop.run_for(600ms);
  EXPECT_GE(ticks, 20) << "the loop kept running while the listener connected";
  // Under 2 s means run_for returned near its 600 ms rather than waiting on the silent server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0],
      "vorn-relay: cannot listen for arrivals: Relay database error: no answer within 300 ms; "
      "trying again");
  EXPECT_FALSE(listener.listening());
}

TEST(ArrivalRecipient, TakesOnlyAKeyOfHex) {
  // Exactly 64 lowercase hex characters decode to 32 bytes: 64 'a' give 32 bytes of 0xaa.
  EXPECT_EQ(arrival_recipient(std::string(64, 'a')), Bytes(32, 0xaa));
  // Wrong length, uppercase, a non-hex character and empty input all give an empty result.
  for (const std::string& bad : {std::string(62, '0'), std::string(66, '0'), std::string(64, 'A'),
                                 std::string(63, '0') + "g", std::string()})
    EXPECT_TRUE(arrival_recipient(bad).empty()) << bad;
}

// Two processes applying the same signed transfer, and asking the faucet, at the same moment.
TEST_F(PostgresStoreTest, ConcurrentLedgerWritesApplyOnce) {
  // Alice gets 100 below; five accepted transfers of 10 move 50, leaving 50 on each side.
  const Transfer transfer{.from = "alice", .to = "bob", .amount = 10, .nonce = 7, .expires_at = {}};
  ASSERT_TRUE(store->faucet("alice", 100, FaucetCaps{.address = 1000}, "", 0)->success);
  for (int round = 0; round < 5; ++round) {
    Transfer t = transfer;
    // A fresh nonce each round keeps rounds apart; within a round both threads send the same
    // transfer.
    t.nonce = static_cast<std::uint64_t>(round);
    std::atomic<int> accepted = 0;
    std::vector<std::thread> processes;
    for (int p = 0; p < 2; ++p)
      processes.emplace_back([&] {
        auto c = pq::Connection::open(info());
        ASSERT_TRUE(c.has_value());
        auto outcome = PostgresStore(*c).transfer(t, 1);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        if (outcome->accepted)
          ++accepted;
        else
          EXPECT_EQ(outcome->message, "Nonce already used");
      });
    for (auto& p : processes) p.join();
    EXPECT_EQ(accepted, 1) << "round " << round;
  }
  EXPECT_EQ(store->balance("alice"), 50);
  EXPECT_EQ(store->balance("bob"), 50);

  std::atomic<int> granted = 0;
  std::vector<std::thread> askers;
  for (int p = 0; p < 2; ++p)
    askers.emplace_back([&, p] {
      auto c = pq::Connection::open(info());
      ASSERT_TRUE(c.has_value());
      // Two different addresses each ask 600 under a total cap of 1000; 600 + 600 exceeds it, so
      // only one may be granted.
      auto outcome = PostgresStore(*c).faucet("carol" + std::to_string(p), 600,
                                              FaucetCaps{.address = 1000, .total = 1000}, "", 0);
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      if (outcome->success) ++granted;
    });
  for (auto& a : askers) a.join();
  EXPECT_EQ(granted, 1) << "the daily cap holds across processes";
}

}  // namespace
}  // namespace vorn::relay_server
