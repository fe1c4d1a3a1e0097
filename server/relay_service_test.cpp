#include "server/relay_service.hpp"

#include <gtest/gtest.h>

#include "server/test_identity.hpp"

namespace vorn::relay_server {
namespace {

using testing::make_identity;
using testing::poll_signature;
using testing::signed_envelope;

constexpr std::int64_t k_now = 1'700'000'000'000;

class RelayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = RelayService::open(":memory:", ServiceLimits{.poll_batch = 2});
    ASSERT_TRUE(service.has_value()) << service.error();
    m_service = std::move(*service);
  }

  std::string push(const std::string& id) {
    const auto line =
        nlohmann::json{{"type", "pushEnvelope"}, {"data", signed_envelope(alice, bob, id)}}.dump();
    auto request = read_request(line, k_now, 300000);
    EXPECT_TRUE(request.has_value());
    return m_service->handle(*request, k_now).answer;
  }

  Reply poll(std::uint64_t timestamp) {
    const nlohmann::json data = {{"to", bob.address()},
                                 {"signature", poll_signature(bob, timestamp)},
                                 {"timestamp", timestamp}};
    auto request = read_request(nlohmann::json{{"type", "pollEnvelopes"}, {"data", data}}.dump(),
                                k_now, 300000);
    EXPECT_TRUE(request.has_value()) << request.error().reason;
    return m_service->handle(*request, k_now);
  }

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

  auto first = poll(k_now - 10);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(first.delivery.has_value());
  EXPECT_EQ(ids(poll(k_now - 9)), (std::vector<std::string>{"m1", "m2"}))
      << "not acknowledged: delivered again";

  ASSERT_TRUE(m_service->acknowledge(*first.delivery, k_now)->accepted);
  auto rest = poll(k_now - 8);
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"m3"}));
  m_service->acknowledge(*rest.delivery, k_now);
  auto empty = poll(k_now - 7);
  EXPECT_EQ(empty.answer, R"({"type":"pollEnvelopesResponse","data":[]})");
  EXPECT_FALSE(empty.delivery.has_value());
}

TEST_F(RelayServiceTest, AReplayedPollSignatureCannotMakeTheRecipientLoseEnvelopes) {
  push("m1");
  auto genuine = poll(k_now - 100);
  push("m2");  // arrives after the genuine poll was served

  // Someone who saw the genuine request replays it: it sees nothing newer,
  // and its acknowledgement, even when it comes first, removes only what
  // the genuine poll was given.
  auto replay = poll(k_now - 100);
  EXPECT_EQ(ids(replay), (std::vector<std::string>{"m1"}));
  ASSERT_TRUE(m_service->acknowledge(*replay.delivery, k_now)->accepted);
  EXPECT_FALSE(m_service->acknowledge(*genuine.delivery, k_now)->accepted);
  EXPECT_EQ(ids(poll(k_now - 50)), (std::vector<std::string>{"m2"}));

  // Once a newer poll has been acknowledged, an older signature can still read but never remove.
  push("m3");
  auto later = poll(k_now - 40);
  EXPECT_EQ(ids(later), (std::vector<std::string>{"m2", "m3"}));
  ASSERT_TRUE(m_service->acknowledge(*later.delivery, k_now)->accepted);
  push("m4");
  auto old = poll(k_now - 60);
  EXPECT_EQ(ids(old), (std::vector<std::string>{"m4"}));
  EXPECT_FALSE(m_service->acknowledge(*old.delivery, k_now)->accepted);
  EXPECT_EQ(ids(poll(k_now - 20)), (std::vector<std::string>{"m4"}));
}

TEST_F(RelayServiceTest, CoinRequestsAnswerInTheirOwnRecords) {
  const auto line = [&](const char* type, nlohmann::json data) {
    return nlohmann::json{{"type", type}, {"data", std::move(data)}}.dump();
  };
  auto faucet =
      read_request(line("faucetRequest", {{"address", alice.address()}, {"amount", 50}}), k_now, 1);
  EXPECT_EQ(
      m_service->handle(*faucet, k_now).answer,
      R"({"type":"faucetResponse","data":{"success":true,"message":"Credited 50","balance":50}})");
  auto balance = read_request(line("balanceQuery", {{"address", alice.address() + "="}}), k_now, 1);
  EXPECT_EQ(
      m_service->handle(*balance, k_now).answer,
      R"({"type":"balanceResponse","data":{"address":")" + alice.address() + R"(","balance":50}})");

  auto bad_faucet =
      read_request(line("faucetRequest", {{"address", "nobody"}, {"amount", 5}}), k_now, 1);
  ASSERT_FALSE(bad_faucet.has_value());
  EXPECT_EQ(nlohmann::json::parse(bad_faucet.error().answer)["type"], "faucetResponse");
  auto forged =
      read_request(line("coinTransfer", {{"transaction", {{"from", alice.address()}}}}), k_now, 1);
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
  EXPECT_TRUE(read_request(line(good(k_now)), k_now, 300000).has_value());
  EXPECT_TRUE(read_request(line(good(k_now + 300000)), k_now, 300000).has_value());

  std::vector<std::pair<const char*, nlohmann::json>> refused = {
      {"stale", good(k_now - 300001)},
      {"future", good(k_now + 300001)},
      {"signed by another",
       {{"to", bob.address()},
        {"signature", poll_signature(mallory, k_now)},
        {"timestamp", k_now}}},
      {"signature for another time",
       {{"to", bob.address()},
        {"signature", poll_signature(bob, k_now - 1)},
        {"timestamp", k_now}}},
      {"no signature", {{"to", bob.address()}, {"timestamp", k_now}}},
      {"timestamp as text",
       {{"to", bob.address()}, {"signature", poll_signature(bob, k_now)}, {"timestamp", "1"}}},
      {"to not a key",
       {{"to", "bob"}, {"signature", poll_signature(bob, k_now)}, {"timestamp", k_now}}},
  };
  for (const auto& [name, data] : refused) {
    auto request = read_request(line(data), k_now, 300000);
    ASSERT_FALSE(request.has_value()) << name;
    EXPECT_EQ(nlohmann::json::parse(request.error().answer)["type"], "error") << name;
  }
  for (const char* text :
       {"", "{}", "[]", "nonsense", R"({"type":"pushEnvelope"})", R"({"type":"fly","data":{}})",
        R"({"type":"pollEnvelopes","type":"pollEnvelopes","data":{}})"})
    EXPECT_FALSE(read_request(text, k_now, 300000).has_value()) << text;
}

}  // namespace
}  // namespace vorn::relay_server
