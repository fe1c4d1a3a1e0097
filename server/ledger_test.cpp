/*
 * Tests the coin ledger against a fresh in-memory SQLite database for each test. The ledger's
 * faucet grants are limited by a rolling cap per address, and signed transfers move coins once per
 * nonce and never leave balances half-changed. read_transfer turns a signed JSON transaction into
 * a transfer. Each fixture opens the database, builds the ledger on it and creates its schema, in
 * that order. Transactions are signed over a payload built by hand, so what is signed stays fixed.
 */
#include "ledger.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vorn::relay_server {
namespace {

using sqlite::Database;

using testing::make_identity;

// A fixed clock keeps the tests off wall time; small offsets such as k_now + 1 keep the grants in
// order within one faucet period.
constexpr std::int64_t k_now = 1'700'000'000'000;

// Members are destroyed in reverse order of declaration, so m_ledger goes before the m_db it was
// built on.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Database only comes from open(), so both members are optionals filled here; the ledger needs
    // the database to exist first.
    auto db = Database::open(":memory:");
    ASSERT_TRUE(db.has_value());
    m_db.emplace(std::move(*db));
    m_ledger.emplace(*m_db);
    ASSERT_TRUE(m_ledger->create_schema().has_value());
  }

  // An address that was never credited reads 0, as the first test checks before any grant.
  std::int64_t balance(const testing::Identity& who) { return *m_ledger->balance(who.address()); }

  // A transaction as a caller would sign it.
  nlohmann::json signed_transaction(const testing::Identity& from, const std::string& to,
                                    std::int64_t amount, std::uint64_t nonce) {
    // The payload is signed in the fixed key order from, to, amount, nonce; the ReadTransfer test
    // shows that changing amount, to or nonce after signing gets the transaction refused.
    const auto payload = "{\"from\":\"" + from.address() + "\",\"to\":\"" + to +
                         "\",\"amount\":" + std::to_string(amount) +
                         ",\"nonce\":" + std::to_string(nonce) + "}";
    return {{"from", from.address()},
            {"to", to},
            {"amount", amount},
            {"nonce", nonce},
            {"signature", from.sign(payload)}};
  }

  std::optional<Database> m_db;
  std::optional<Ledger> m_ledger;
  // Fixed seeds 1 and 2 give two distinct, repeatable identities.
  testing::Identity alice = make_identity(1), bob = make_identity(2);
};

// Trace with a cap of 1000: 600 is granted; 401 would make 1001, so it is refused and the balance
// stays 600; 400 reaches exactly 1000 and is granted; 1 more is refused. One period after k_now
// the first 600 drops out, which leaves 400 + 600 = 1000, so that grant passes and the balance is
// 600 + 400 + 600 = 1600.
TEST_F(LedgerTest, FaucetCreditsUpToTheCapPerDay) {
  EXPECT_EQ(balance(alice), 0);
  auto first = m_ledger->faucet(alice.address(), 600, 1000, k_now);
  EXPECT_TRUE(first->success);
  EXPECT_EQ(first->balance, 600);

  auto over = m_ledger->faucet(alice.address(), 401, 1000, k_now + 1);
  EXPECT_FALSE(over->success);
  EXPECT_EQ(over->balance, 600);
  EXPECT_TRUE(m_ledger->faucet(alice.address(), 400, 1000, k_now + 2)->success);
  EXPECT_FALSE(m_ledger->faucet(alice.address(), 1, 1000, k_now + 3)->success);
  EXPECT_TRUE(m_ledger->faucet(bob.address(), 1000, 1000, k_now + 3)->success)
      << "the cap is per address";

  // A day after the first grant, its amount no longer counts.
  EXPECT_TRUE(m_ledger->faucet(alice.address(), 600, 1000, k_now + k_faucet_period_ms)->success);
  EXPECT_EQ(balance(alice), 1600);
  // Zero and negative amounts are refused even though bob still has room under his cap.
  for (std::int64_t bad : {0, -5})
    EXPECT_FALSE(m_ledger->faucet(bob.address(), bad, 1000, k_now)->success);
}

// Trace: alice holds 100 and sends 30 with nonce 1, leaving 70 and 30. Replaying nonce 1 is
// refused. Sending 71 with nonce 2 exceeds her 70 and changes nothing, and nonce 2 then still
// works for 70, which empties her balance.
TEST_F(LedgerTest, TransferMovesCoinsOnceAndAtomically) {
  m_ledger->faucet(alice.address(), 100, 1000, k_now);
  auto transfer = read_transfer(signed_transaction(alice, bob.address(), 30, 1));
  ASSERT_TRUE(transfer.has_value()) << transfer.error();
  EXPECT_TRUE(m_ledger->transfer(*transfer, k_now)->accepted);
  EXPECT_EQ(balance(alice), 70);
  EXPECT_EQ(balance(bob), 30);

  auto replay = m_ledger->transfer(*transfer, k_now);
  EXPECT_FALSE(replay->accepted);
  EXPECT_EQ(replay->message, "Nonce already used");

  auto too_much = read_transfer(signed_transaction(alice, bob.address(), 71, 2));
  EXPECT_FALSE(m_ledger->transfer(*too_much, k_now)->accepted);
  EXPECT_EQ(balance(alice), 70);
  EXPECT_EQ(balance(bob), 30);
  // A refused transfer leaves its nonce free.
  EXPECT_TRUE(
      m_ledger->transfer(*read_transfer(signed_transaction(alice, bob.address(), 70, 2)), k_now)
          ->accepted);
  EXPECT_EQ(balance(alice), 0);
}

// Every case reuses nonce 9; refused transfers leave their nonce free, so only the amount or the
// recipient can be why each one fails.
TEST_F(LedgerTest, RefusesTransfersThatCannotApply) {
  m_ledger->faucet(alice.address(), 100, 1000, k_now);
  for (std::int64_t amount : {0, -1})
    EXPECT_FALSE(
        m_ledger
            ->transfer(*read_transfer(signed_transaction(alice, bob.address(), amount, 9)), k_now)
            ->accepted);
  // A transfer to oneself is refused like a zero amount, and alice's 100 is untouched.
  EXPECT_FALSE(
      m_ledger->transfer(*read_transfer(signed_transaction(alice, alice.address(), 1, 9)), k_now)
          ->accepted);
  EXPECT_EQ(balance(alice), 100);
}

// bob is filled to INT64_MAX, so crediting even 1 more would overflow his balance. The transfer
// must be refused without debiting alice, and a further faucet grant to bob is refused as well.
TEST_F(LedgerTest, TransferRecipientCannotOverflow) {
  m_ledger->faucet(alice.address(), 10, INT64_MAX, k_now);
  m_ledger->faucet(bob.address(), INT64_MAX, INT64_MAX, k_now);
  EXPECT_FALSE(
      m_ledger->transfer(*read_transfer(signed_transaction(alice, bob.address(), 1, 1)), k_now)
          ->accepted);
  EXPECT_EQ(balance(alice), 10);
  EXPECT_FALSE(m_ledger->faucet(bob.address(), 1, INT64_MAX, k_now)->success);
}

// Starts from one valid signed transaction, then applies each change to a fresh copy; every
// changed transaction must be refused, and the case name is printed when one is not.
TEST(ReadTransfer, RefusesForgedAndMalformedTransactions) {
  const auto alice = make_identity(1);
  const auto bob = make_identity(2);
  const auto payload = "{\"from\":\"" + alice.address() + "\",\"to\":\"" + bob.address() +
                       "\",\"amount\":5,\"nonce\":1}";
  const nlohmann::json good = {{"from", alice.address()},
                               {"to", bob.address()},
                               {"amount", 5},
                               {"nonce", 1},
                               {"signature", alice.sign(payload)}};
  ASSERT_TRUE(read_transfer(good).has_value());

  const std::vector<std::pair<const char*, std::function<void(nlohmann::json&)>>> cases = {
      {"amount raised", [](auto& t) { t["amount"] = 500; }},
      {"to changed", [&](auto& t) { t["to"] = make_identity(3).address(); }},
      {"nonce changed", [](auto& t) { t["nonce"] = 2; }},
      {"signed by the recipient", [&](auto& t) { t["signature"] = bob.sign(payload); }},
      {"signature missing", [](auto& t) { t.erase("signature"); }},
      {"amount as text", [](auto& t) { t["amount"] = "5"; }},
      {"nonce negative", [](auto& t) { t["nonce"] = -1; }},
      {"from not a key", [](auto& t) { t["from"] = "alice"; }},
      {"not an object", [](auto& t) { t = 42; }},
  };
  for (const auto& [name, change] : cases) {
    // Copying good each time keeps the changes from piling up, so each case tests exactly one
    // change.
    auto transaction = good;
    change(transaction);
    EXPECT_FALSE(read_transfer(transaction).has_value()) << name;
  }
}

}  // namespace
}  // namespace vorn::relay_server
