/*
 * Drives RelayService from JSON request lines: each test reads a line with read_request, as the
 * server would, and hands the checked request to handle on an in-memory SQLite store. The fixture
 * pushes envelopes from alice to bob and polls as bob with a signature over a chosen timestamp. A
 * poll's Delivery must then go to acknowledge before its envelopes are removed, and the tests
 * follow that order. The last test covers read_request alone, with no service.
 */
#include "server/relay_service.hpp"

#include <gtest/gtest.h>

#include "server/test_identity.hpp"

namespace vorn::relay_server {
namespace {

using testing::make_identity;
using testing::poll_signature;
using testing::signed_envelope;

constexpr std::int64_t now_ms = 1'700'000'000'000;

class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A batch of 2 means three pushed envelopes take two polls, which is how batching shows up
    // below.
    auto service = RelayService::open(":memory:", ServiceLimits{.poll_batch = 2});
    ASSERT_TRUE(service.has_value()) << service.error();
    m_service = std::move(*service);
  }

  std::string push(const std::string& id) {
    const auto line =
        nlohmann::json{{"type", "pushEnvelope"}, {"data", signed_envelope(alice, bob, id)}}.dump();
    // The third argument is the freshness window in ms. The last test shows that now_ms + 300000
    // is accepted and now_ms + 300001 is refused.
    auto request = read_request(line, now_ms, 300000);
    EXPECT_TRUE(request.has_value());
    return m_service->handle(*request, now_ms).answer;
  }

  // Callers pass a new timestamp for each fresh poll. A poll signed at a timestamp already served
  // sees only what that first poll saw, as the replay test shows.
  Reply poll(std::uint64_t timestamp) {
    const nlohmann::json data = {{"to", bob.address()},
                                 {"signature", poll_signature(bob, timestamp)},
                                 {"timestamp", timestamp}};
    auto request = read_request(nlohmann::json{{"type", "pollEnvelopes"}, {"data", data}}.dump(),
                                now_ms, 300000);
    EXPECT_TRUE(request.has_value()) << request.error().reason;
    return m_service->handle(*request, now_ms);
  }

  // Collects the messageId of each entry in the answer's data array, in answer order. at() throws
  // when they are absent, which fails the test.
  static std::vector<std::string> ids(const Reply& reply) {
    std::vector<std::string> out;
    const auto answer = nlohmann::json::parse(reply.answer);
    for (const auto& e : answer.at("data")) out.push_back(e.at("messageId"));
    return out;
  }

  std::unique_ptr<RelayService> m_service;
  testing::Identity alice = make_identity(1), bob = make_identity(2);
};

TEST_F(RelayServiceTest, PollDeliversInBatchesAndRemovesOnlyAcknowledged) {
  for (const char* id : {"m1", "m2", "m3"})
    EXPECT_EQ(push(id), R"({"type":"envelopeReceptionConfirmation","data":null})");

  auto first = poll(now_ms - 10);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(first.delivery.has_value());
  // This second poll is never acknowledged. It shows that an unacknowledged delivery leaves the
  // envelopes in place, so they come again.
  EXPECT_EQ(ids(poll(now_ms - 9)), (std::vector<std::string>{"m1", "m2"}))
      << "not acknowledged: delivered again";

  ASSERT_TRUE(m_service->acknowledge(*first.delivery, now_ms)->accepted);
  auto rest = poll(now_ms - 8);
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"m3"}));
  m_service->acknowledge(*rest.delivery, now_ms);
  auto empty = poll(now_ms - 7);
  // With nothing waiting, the answer is an empty array and no Delivery is made, so there is
  // nothing to acknowledge.
  EXPECT_EQ(empty.answer, R"({"type":"pollEnvelopesResponse","data":[]})");
  EXPECT_FALSE(empty.delivery.has_value());
}

TEST_F(RelayServiceTest, AReplayedPollSignatureCannotMakeTheRecipientLoseEnvelopes) {
  push("m1");
  auto genuine = poll(now_ms - 100);
  push("m2");  // arrives after the genuine poll was served

  // Someone who saw the genuine request replays it: it sees nothing newer,
  // and its acknowledgement, even when it comes first, removes only what
  // the genuine poll was given.
  auto replay = poll(now_ms - 100);
  // m2 is left out because this repeat of timestamp now_ms - 100 sees no more than the first poll
  // with that timestamp saw.
  EXPECT_EQ(ids(replay), (std::vector<std::string>{"m1"}));
  ASSERT_TRUE(m_service->acknowledge(*replay.delivery, now_ms)->accepted);
  // Of the two deliveries for timestamp now_ms - 100, only the first one acknowledged is accepted.
  // Here the replay comes first, and it held the same m1 the genuine poll was given.
  EXPECT_FALSE(m_service->acknowledge(*genuine.delivery, now_ms)->accepted);
  EXPECT_EQ(ids(poll(now_ms - 50)), (std::vector<std::string>{"m2"}));

  // Once a newer poll has been acknowledged, an older signature can still read but never remove.
  push("m3");
  auto later = poll(now_ms - 40);
  EXPECT_EQ(ids(later), (std::vector<std::string>{"m2", "m3"}));
  ASSERT_TRUE(m_service->acknowledge(*later.delivery, now_ms)->accepted);
  push("m4");
  // The timestamp now_ms - 60 was never used, but it is older than the acknowledged now_ms - 40.
  // It still reads m4, yet its acknowledgement is refused and m4 stays, as the poll at now_ms - 20
  // confirms.
  auto old = poll(now_ms - 60);
  EXPECT_EQ(ids(old), (std::vector<std::string>{"m4"}));
  EXPECT_FALSE(m_service->acknowledge(*old.delivery, now_ms)->accepted);
  EXPECT_EQ(ids(poll(now_ms - 20)), (std::vector<std::string>{"m4"}));
}

// A refused coin request keeps the record of its kind. A bad faucet request gets a faucetResponse
// and a forged transfer gets data with accepted false, whereas the refused polls in the next test
// get type error.
TEST_F(RelayServiceTest, CoinRequestsAnswerInTheirOwnRecords) {
  const auto line = [&](const char* type, nlohmann::json data) {
    return nlohmann::json{{"type", type}, {"data", std::move(data)}}.dump();
  };
  auto faucet = read_request(line("faucetRequest", {{"address", alice.address()}, {"amount", 50}}),
                             now_ms, 1);
  EXPECT_EQ(
      m_service->handle(*faucet, now_ms).answer,
      R"({"type":"faucetResponse","data":{"success":true,"message":"Credited 50","balance":50}})");
  // The address carries a trailing '=', yet the answer names it without one and finds the same
  // balance of 50.
  auto balance =
      read_request(line("balanceQuery", {{"address", alice.address() + "="}}), now_ms, 1);
  EXPECT_EQ(
      m_service->handle(*balance, now_ms).answer,
      R"({"type":"balanceResponse","data":{"address":")" + alice.address() + R"(","balance":50}})");

  auto bad_faucet =
      read_request(line("faucetRequest", {{"address", "nobody"}, {"amount", 5}}), now_ms, 1);
  ASSERT_FALSE(bad_faucet.has_value());
  EXPECT_EQ(nlohmann::json::parse(bad_faucet.error().answer)["type"], "faucetResponse");
  auto forged =
      read_request(line("coinTransfer", {{"transaction", {{"from", alice.address()}}}}), now_ms, 1);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(nlohmann::json::parse(forged.error().answer)["data"]["accepted"], false);
}

TEST(ReadRequest, RefusesForgedStaleAndMalformedPolls) {
  const auto bob = make_identity(2);
  const auto mallory = make_identity(9);
  const auto line = [&](nlohmann::json data) {
    return nlohmann::json{{"type", "pollEnvelopes"}, {"data", std::move(data)}}.dump();
  };
  const auto good = [&](std::uint64_t t) {
    return nlohmann::json{
        {"to", bob.address()}, {"signature", poll_signature(bob, t)}, {"timestamp", t}};
  };
  EXPECT_TRUE(read_request(line(good(now_ms)), now_ms, 300000).has_value());
  // Both now_ms and now_ms + 300000 pass, so the window's edge is inclusive.
  EXPECT_TRUE(read_request(line(good(now_ms + 300000)), now_ms, 300000).has_value());

  // Each case differs from a good poll in one respect. The stale and future cases sit one ms
  // outside the window, on either side.
  std::vector<std::pair<const char*, nlohmann::json>> refused = {
      {"stale", good(now_ms - 300001)},
      {"future", good(now_ms + 300001)},
      {"signed by another",
       {{"to", bob.address()},
        {"signature", poll_signature(mallory, now_ms)},
        {"timestamp", now_ms}}},
      {"signature for another time",
       {{"to", bob.address()},
        {"signature", poll_signature(bob, now_ms - 1)},
        {"timestamp", now_ms}}},
      {"no signature", {{"to", bob.address()}, {"timestamp", now_ms}}},
      {"timestamp as text",
       {{"to", bob.address()}, {"signature", poll_signature(bob, now_ms)}, {"timestamp", "1"}}},
      {"to not a key",
       {{"to", "bob"}, {"signature", poll_signature(bob, now_ms)}, {"timestamp", now_ms}}},
  };
  for (const auto& [name, data] : refused) {
    auto request = read_request(line(data), now_ms, 300000);
    ASSERT_FALSE(request.has_value()) << name;
    EXPECT_EQ(nlohmann::json::parse(request.error().answer)["type"], "error") << name;
  }
  // These lines are refused before any record is read: empty text, non-objects, a missing data
  // member, an unknown type, and a repeated type member.
  for (const char* text :
       {"", "{}", "[]", "nonsense", R"({"type":"pushEnvelope"})", R"({"type":"fly","data":{}})",
        R"({"type":"pollEnvelopes","type":"pollEnvelopes","data":{}})"})
    EXPECT_FALSE(read_request(text, now_ms, 300000).has_value()) << text;
}

}  // namespace
}  // namespace vorn::relay_server
