// Poll marks, quota and expiry of the mailbox: what keeps replays, floods
// and forgotten envelopes from costing recipients or disk.
#include <gtest/gtest.h>

#include "mailbox.hpp"
#include "test_support.hpp"

namespace vorn::relay_server {
namespace {

using sqlite::Database;

using testing::make_identity;
using testing::signed_envelope;

class MailboxLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own in-memory database, so no state carries over; m_db is declared before
    // m_mailbox, so the database outlives the mailbox that points into it.
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db.has_value()) << db.error();
    m_db.emplace(std::move(*db));
    m_mailbox.emplace(*m_db);
    ASSERT_TRUE(m_mailbox->create_schema().has_value());
  }

  // Envelopes go from alice to bob, and their ciphertext is cut or padded to `size`, so each push
  // costs exactly size plus k_envelope_overhead_bytes against a quota.
  Envelope envelope(const std::string& id, std::size_t size = 48) {
    auto json = signed_envelope(alice, bob, id);
    auto read = read_envelope(json);
    EXPECT_TRUE(read.has_value());
    read->ciphertext.resize(size);  // the signature is not checked again here
    return *read;
  }

  // INT64_MAX lifts the id ceiling, so this counts every envelope still waiting for bob, up to
  // 1000.
  std::size_t waiting() { return m_mailbox->pending(key(bob), INT64_MAX, 1000)->size(); }

  Bytes key(const testing::Identity& identity) {
    return Bytes(identity.public_key.begin(), identity.public_key.end());
  }

  std::optional<Database> m_db;
  std::optional<Mailbox> m_mailbox;
  testing::Identity alice = make_identity(1), bob = make_identity(2);
};

TEST_F(MailboxLimitsTest, APollMarkIsFixedAtFirstSightAndBoundedPerIdentity) {
  m_mailbox->push(envelope("m1"), 1);
  // m1 is the only envelope, so this poll's first sight fixes its mark at 1; the later replay at
  // 162 still gets 1 although m2 has arrived.
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1000, 3), 1);
  m_mailbox->push(envelope("m2"), 2);
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1000, 3), 1) << "a replay sees no later arrival";
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1001, 3), 2);

  // More marks than kept: the oldest go, and a poll up to them sees nothing.
  for (std::uint64_t t = 1002; t < 1006; ++t) m_mailbox->poll_mark(key(bob), t, 3);
  // Marks now exist for 1000 through 1005; with three kept per identity, only 1003 to 1005 remain,
  // so 1000 and 1002 fall below them and see 0, while 1005 was fixed at 2.
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1000, 3), 0);
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1002, 3), 0);
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1005, 3), 2);
  EXPECT_EQ(*m_mailbox->poll_mark(key(alice), 1000, 3), 2) << "another identity is not affected";

  // Every mark is older than 2000, so all go, and poll 1000 is then seen afresh at the current
  // high water, 2.
  ASSERT_TRUE(m_mailbox->purge_poll_marks(2000).has_value());
  EXPECT_EQ(*m_mailbox->poll_mark(key(bob), 1000, 3), 2) << "past the window marks are forgotten";
}

TEST_F(MailboxLimitsTest, QuotaCountsWaitingBytesAndIsGivenBackOnDelivery) {
  // Room for exactly three 1000-byte envelopes: a fourth is over quota, yet a repeat of "a" is
  // still reported as a duplicate rather than refused.
  const MailboxQuota quota{3 * (1000 + k_envelope_overhead_bytes)};
  for (const char* id : {"a", "b", "c"})
    EXPECT_EQ(m_mailbox->push(envelope(id, 1000), 1, quota), PushResult::stored);
  EXPECT_EQ(m_mailbox->push(envelope("d", 1000), 1, quota), PushResult::over_quota);
  EXPECT_EQ(m_mailbox->push(envelope("a", 1000), 1, quota), PushResult::duplicate);

  // Acknowledging bob's oldest envelope with poll timestamp 10 removes it and returns its 1000 +
  // overhead bytes, so "d" now fits.
  const auto first = m_mailbox->pending(key(bob), INT64_MAX, 1)->front().id;
  ASSERT_EQ(m_mailbox->acknowledge(key(bob), 10, std::vector{first}, 2)->removed, 1);
  EXPECT_EQ(m_mailbox->push(envelope("d", 1000), 3, quota), PushResult::stored);
}

TEST_F(MailboxLimitsTest, ExpiredEnvelopesAreDroppedButStillRecognised) {
  const MailboxQuota quota{2 * (100 + k_envelope_overhead_bytes)};
  m_mailbox->push(envelope("old", 100), 100, quota);
  m_mailbox->push(envelope("new", 100), 500, quota);
  // Only "old", received at 100, is before 200; "new" at 500 stays.
  EXPECT_EQ(*m_mailbox->expire_waiting(200, 600), 1);
  EXPECT_EQ(waiting(), 1u);
  // The expired envelope's id is kept, so pushing it again is still a duplicate.
  EXPECT_EQ(m_mailbox->push(envelope("old", 100), 700, quota), PushResult::duplicate);
  EXPECT_EQ(m_mailbox->push(envelope("more", 100), 700, quota), PushResult::stored)
      << "the expired envelope's share of the quota is free again";
}

}  // namespace
}  // namespace vorn::relay_server
