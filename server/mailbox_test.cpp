/*
 * Exercises Mailbox against a fresh in-memory SQLite database in each test. It covers oldest-first
 * order per recipient, deduplication by sender and message id that lasts past delivery, and the
 * rule that only an acknowledgement with a newer poll timestamp removes envelopes, and only the
 * recipient's own. It also covers high-water marks hiding later arrivals and the purging of old
 * delivered ids. The fixture reads pending envelopes back in two ways: as message ids bounded by
 * the current high water, or as row ids, which are what acknowledge takes.
 */
#include "mailbox.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorn::relay_server {
namespace {

using sqlite::Database;

using testing::make_identity;
using testing::signed_envelope;

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db.has_value()) << db.error();
    m_db.emplace(std::move(*db));
    m_mailbox.emplace(*m_db);
    ASSERT_TRUE(m_mailbox->create_schema().has_value());
  }

  Envelope envelope(const testing::Identity& from, const testing::Identity& to,
                    const std::string& id) {
    auto read = read_envelope(signed_envelope(from, to, id));
    EXPECT_TRUE(read.has_value());
    return *read;
  }

  // The ceiling is the current high water, so every envelope pushed so far is eligible.
  std::vector<std::string> waiting_ids(const testing::Identity& to, std::size_t limit = 100) {
    auto high = m_mailbox->high_water();
    auto pending =
        m_mailbox->pending(Bytes(to.public_key.begin(), to.public_key.end()), *high, limit);
    EXPECT_TRUE(pending.has_value());
    std::vector<std::string> ids;
    for (const auto& stored : *pending) ids.push_back(stored.envelope.message_id);
    return ids;
  }

  // Row ids are what acknowledge takes to name delivered envelopes.
  std::vector<std::int64_t> row_ids(const testing::Identity& to) {
    auto pending =
        m_mailbox->pending(Bytes(to.public_key.begin(), to.public_key.end()), INT64_MAX, 100);
    std::vector<std::int64_t> ids;
    for (const auto& stored : *pending) ids.push_back(stored.id);
    return ids;
  }

  Bytes key(const testing::Identity& identity) {
    return Bytes(identity.public_key.begin(), identity.public_key.end());
  }

  std::optional<Database> m_db;
  std::optional<Mailbox> m_mailbox;
  testing::Identity alice = make_identity(1), bob = make_identity(2), carol = make_identity(3);
};

TEST_F(MailboxTest, KeepsEnvelopesPerRecipientOldestFirst) {
  for (const char* id : {"m1", "m2", "m3"})
    ASSERT_EQ(m_mailbox->push(envelope(alice, bob, id), 1), PushResult::stored);
  ASSERT_EQ(m_mailbox->push(envelope(alice, carol, "c1"), 1), PushResult::stored);
  EXPECT_EQ(waiting_ids(bob), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(waiting_ids(bob, 2), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(waiting_ids(carol), (std::vector<std::string>{"c1"}));

  auto stored = m_mailbox->pending(key(bob), INT64_MAX, 1);
  // The stored envelope is compared field by field with a fresh reading of the same signed
  // envelope.
  const auto original = read_envelope(signed_envelope(alice, bob, "m1"));
  EXPECT_EQ(stored->front().envelope.ciphertext, original->ciphertext);
  EXPECT_EQ(stored->front().envelope.signature, original->signature);
  EXPECT_EQ(stored->front().envelope.timestamp, original->timestamp);
}

TEST_F(MailboxTest, StoresAnEnvelopeOnceEvenAfterDelivery) {
  const auto e = envelope(alice, bob, "m1");
  EXPECT_EQ(m_mailbox->push(e, 1), PushResult::stored);
  EXPECT_EQ(m_mailbox->push(e, 2), PushResult::duplicate);
  EXPECT_EQ(waiting_ids(bob).size(), 1u);

  auto ack = m_mailbox->acknowledge(key(bob), 100, row_ids(bob), 3);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->removed, 1);
  // The delivered envelope's id is still kept, so the same push stays a duplicate and nothing
  // waits again.
  EXPECT_EQ(m_mailbox->push(e, 4), PushResult::duplicate);
  EXPECT_TRUE(waiting_ids(bob).empty());

  // The same message id from another sender is another message.
  EXPECT_EQ(m_mailbox->push(envelope(carol, bob, "m1"), 5), PushResult::stored);
}

TEST_F(MailboxTest, OnlyANewerPollRemovesEnvelopes) {
  m_mailbox->push(envelope(alice, bob, "m1"), 1);
  const auto first = row_ids(bob);
  // An empty acknowledgement at timestamp 200 is accepted and sets the bar that later
  // acknowledgements must beat.
  ASSERT_TRUE(m_mailbox->acknowledge(key(bob), 200, {}, 2)->accepted);

  // Timestamp 200 equals the last accepted one, so it is refused, as is the older 150 below; only
  // 201 at 302 removes m1.
  auto stale = m_mailbox->acknowledge(key(bob), 200, first, 3);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->accepted);
  EXPECT_FALSE(m_mailbox->acknowledge(key(bob), 150, first, 3)->accepted);
  EXPECT_EQ(waiting_ids(bob).size(), 1u);

  EXPECT_EQ(m_mailbox->acknowledge(key(bob), 201, first, 4)->removed, 1);
  EXPECT_TRUE(waiting_ids(bob).empty());
}

TEST_F(MailboxTest, AcknowledgesOnlyTheRecipientsOwnEnvelopes) {
  m_mailbox->push(envelope(alice, carol, "c1"), 1);
  // Bob names carol's row id; it is not his, so nothing is removed and carol's envelope still
  // waits.
  EXPECT_EQ(m_mailbox->acknowledge(key(bob), 10, row_ids(carol), 2)->removed, 0);
  EXPECT_EQ(waiting_ids(carol).size(), 1u);
}

TEST_F(MailboxTest, HighWaterHidesLaterArrivals) {
  m_mailbox->push(envelope(alice, bob, "m1"), 1);
  // The mark is taken while m1 is the only envelope, so a pending read up to it leaves out m2.
  const auto mark = *m_mailbox->high_water();
  m_mailbox->push(envelope(alice, bob, "m2"), 2);
  auto seen = m_mailbox->pending(key(bob), mark, 100);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().envelope.message_id, "m1");
}

TEST_F(MailboxTest, PurgeForgetsOldDeliveriesOnly) {
  m_mailbox->push(envelope(alice, bob, "old"), 1);
  m_mailbox->acknowledge(key(bob), 10, row_ids(bob), 100);
  m_mailbox->push(envelope(alice, bob, "new"), 150);
  m_mailbox->acknowledge(key(bob), 11, row_ids(bob), 200);
  m_mailbox->push(envelope(alice, bob, "waiting"), 250);

  // "old" was delivered at 100 and "new" at 200, so a cut at 150 forgets only "old"'s id.
  EXPECT_EQ(*m_mailbox->purge_delivered(150), 1);
  EXPECT_EQ(m_mailbox->push(envelope(alice, bob, "old"), 300), PushResult::stored);
  EXPECT_EQ(m_mailbox->push(envelope(alice, bob, "new"), 300), PushResult::duplicate);
  // Reading is oldest first by row id, so "waiting" (pushed at 250) comes before "old", which was
  // stored again at 300.
  EXPECT_EQ(waiting_ids(bob), (std::vector<std::string>{"waiting", "old"}));
}

}  // namespace
}  // namespace vorn::relay_server
