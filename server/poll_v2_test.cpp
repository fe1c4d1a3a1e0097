// Version-2 polls: reading removes nothing, each device acknowledges for
// itself, a poll is bound to the relay it names, and answers are paid for
// before they are built.
#include <functional>

#include <gtest/gtest.h>

#include "server/relay_service.hpp"
#include "server/test_identity.hpp"
#include "wire/records.hpp"

namespace vorn::relay_server {
namespace {

using testing::make_identity;
using testing::signed_envelope;

// A fixed clock serves as both signing and reading time, so timestamps fall inside the 300000 ms
// window that read_request is given.
constexpr std::int64_t now_ms = 1'700'000'000'000;
// The relay's own names; a poll must be signed for one of them, and signed_poll names the first by
// default.
const std::vector<std::string> origins = {"relay.example:12000", "127.0.0.1:12001"};

// A device id made of wire::device_id_bytes copies of one byte, so 'A' and 'B' give two distinct
// devices.
std::string device_id(char which) {
  return encode_base64url(Bytes(wire::device_id_bytes, static_cast<std::uint8_t>(which)));
}

struct PollLine {
  wire::PollV2Data data;
  std::string text() const { return wire::request_text(wire::PollV2Request{data}); }
};

// The signature covers every data member, relay and acknowledgements included, so any change made
// after signing breaks it unless the poll is signed again.
PollLine signed_poll(const testing::Identity& who, std::string device,
                     std::vector<wire::Acknowledgement> ack = {}, std::uint64_t timestamp = now_ms,
                     std::string relay = "relay.example:12000") {
  // Gives each poll a distinct nonce; as a uint8_t it wraps after 255 polls.
  static std::uint8_t counter = 0;
  PollLine poll;
  poll.data.to = who.address();
  poll.data.device = std::move(device);
  poll.data.relay = std::move(relay);
  poll.data.nonce = encode_base64url(Bytes(wire::poll_nonce_bytes, ++counter));
  poll.data.timestamp = timestamp;
  poll.data.wait_ms = 20000;
  poll.data.ack = std::move(ack);
  poll.data.signature = who.sign(wire::poll_v2_signed_text(poll.data));
  return poll;
}

class PollV2Test : public ::testing::Test {
 protected:
  // Replaces the service, so a test can reopen with other limits after SetUp.
  void open(ServiceLimits limits) {
    auto service = RelayService::open(":memory:", limits);
    ASSERT_TRUE(service.has_value()) << service.error();
    m_service = std::move(*service);
  }
  void SetUp() override { open(ServiceLimits{}); }

  // Pushes go through read_request and handle like a client's, and must not be refused.
  void push(const std::string& id, std::size_t size = 40) {
    const auto line =
        nlohmann::json{{"type", "pushEnvelope"}, {"data", signed_envelope(alice, bob, id, size)}}
            .dump();
    auto request = read_request(line, now_ms, 300000);
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(m_service->handle(*request, now_ms).refusal.empty());
  }

  // The bytes reserved for the answer are given back at once, so repeated polls never exhaust the
  // budget; the budget test calls handle directly to keep them held.
  Reply send(const PollLine& poll, std::int64_t at = now_ms) {
    auto request = read_request(poll.text(), at, 300000, origins);
    EXPECT_TRUE(request.has_value()) << request.error().reason;
    if (!request) return {};
    auto reply = m_service->handle(*request, at);
    m_service->answer_budget().give_back(reply.reserved);
    return reply;
  }

  // Accepts only a v2 poll answer, and returns the message ids in the order the answer lists them.
  std::vector<std::string> ids(const PollLine& poll, std::int64_t at = now_ms) {
    const auto reply = send(poll, at);
    EXPECT_TRUE(reply.refusal.empty()) << reply.refusal;
    std::vector<std::string> out;
    auto answer = wire::read_answer<wire::Response>(reply.answer);
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, wire::type::poll_answer_v2);
    for (const auto& e : answer->data->at("envelopes")) out.push_back(e.at("messageId"));
    return out;
  }

  // A v2 acknowledgement names an envelope by its sender and message id; every test envelope is
  // from alice.
  wire::Acknowledgement kept(const std::string& id) { return {alice.address(), id}; }

  using Ids = std::vector<std::string>;
  std::unique_ptr<RelayService> m_service;
  testing::Identity alice = make_identity(1), bob = make_identity(2);
};

TEST_F(PollV2Test, EveryDeviceReceivesEverythingUntilItAcknowledges) {
  push("m1");
  push("m2");
  EXPECT_EQ(ids(signed_poll(bob, device_id('A'))), (Ids{"m1", "m2"}));
  // Reading removes nothing: the same device, and then another, get both envelopes again.
  EXPECT_EQ(ids(signed_poll(bob, device_id('A'))), (Ids{"m1", "m2"})) << "reading removes nothing";
  EXPECT_EQ(ids(signed_poll(bob, device_id('B'))), (Ids{"m1", "m2"}));

  // A's acknowledgement rides on its next poll; B still gets both.
  const auto a_ack = signed_poll(bob, device_id('A'), {kept("m1"), kept("m2")});
  // A acknowledges both in this poll, so its answer leaves them out, while B still gets both.
  EXPECT_EQ(ids(a_ack), Ids{});
  EXPECT_EQ(ids(signed_poll(bob, device_id('B'))), (Ids{"m1", "m2"}));

  // Once B too has kept m1, it is gone; names the relay does not hold, or
  // holds for someone else, change nothing; a replayed acknowledgement
  // removes nothing more.
  const auto b_ack =
      signed_poll(bob, device_id('B'), {kept("m1"), kept("nope"), {bob.address(), "m2"}});
  // B keeps m1, so both devices have kept it and it is removed; "nope" is unknown, and m2 is named
  // with bob as sender, which is not its sender, so m2 stays for B.
  EXPECT_EQ(ids(b_ack), Ids{"m2"});
  // Replaying A's acknowledgement removes nothing more and still shows A nothing.
  EXPECT_EQ(ids(a_ack), Ids{});
  EXPECT_EQ(ids(b_ack), Ids{"m2"});
  EXPECT_EQ(ids(signed_poll(bob, device_id('B'))), Ids{"m2"});

  // A version-1 poll sees what still waits for some device, as before.
  const nlohmann::json v1 = {{"to", bob.address()},
                             {"signature", testing::poll_signature(bob, now_ms)},
                             {"timestamp", now_ms}};
  auto request =
      read_request(nlohmann::json{{"type", "pollEnvelopes"}, {"data", v1}}.dump(), now_ms, 300000);
  ASSERT_TRUE(request.has_value());
  // Only m2 still waits for some device, so a version-1 poll is answered with that one envelope.
  EXPECT_EQ(m_service->handle(*request, now_ms).envelopes, 1u);
}

TEST_F(PollV2Test, ADeviceSilentPastTheRetentionHoldsNothingBack) {
  // Devices unseen for over 60 s no longer hold envelopes back.
  open(ServiceLimits{.device_retention_ms = 60'000});
  push("m1");
  push("m2");
  EXPECT_EQ(ids(signed_poll(bob, device_id('A'))), (Ids{"m1", "m2"}));
  EXPECT_EQ(ids(signed_poll(bob, device_id('B'))), (Ids{"m1", "m2"}));
  EXPECT_EQ(ids(signed_poll(bob, device_id('A'), {kept("m1")})), Ids{"m2"});

  // B falls silent: maintenance removes what A kept, and A's later
  // acknowledgement removes at once.
  const auto later = now_ms + 120'000;
  ASSERT_TRUE(m_service->maintain(later).has_value());
  EXPECT_EQ(ids(signed_poll(bob, device_id('A'), {kept("m2")}, later), later), Ids{});
  EXPECT_EQ(ids(signed_poll(bob, device_id('B'), {}, later), later), Ids{})
      << "B, back after the retention, finds nothing left";
}

TEST_F(PollV2Test, AnAnswerIsPaidForBeforeItIsBuilt) {
  // The budget is envelope_answer_bytes(8000, 2) plus 100 bytes: enough for an answer holding one
  // of the two 6000-byte envelopes but not both, which the expectations below rely on.
  open(ServiceLimits{.answer_budget_bytes = envelope_answer_bytes(8000, 2) + 100});
  push("m1", 6000);
  push("m2", 6000);
  auto request = read_request(signed_poll(bob, device_id('A')).text(), now_ms, 300000, origins);
  ASSERT_TRUE(request.has_value());
  // Called directly, so the reservation stays held instead of being given back.
  auto first = m_service->handle(*request, now_ms);
  EXPECT_EQ(first.envelopes, 1u) << "only what the budget covers";
  EXPECT_EQ(m_service->answer_budget().in_use(), first.reserved);
  EXPECT_GE(first.reserved, first.answer.size());

  // With the first reservation still held, the same poll is refused, and the refusal reserves
  // nothing.
  auto second = m_service->handle(*request, now_ms);
  EXPECT_EQ(second.refusal, "Answer memory budget reached");
  EXPECT_EQ(m_service->answer_budget().in_use(), first.reserved) << "a refusal keeps nothing";
  m_service->answer_budget().give_back(first.reserved);
  // Once the first reservation is given back, the poll is answered again.
  EXPECT_EQ(m_service->handle(*request, now_ms).envelopes, 1u);
}

// One way to alter a signed poll: its name labels the case in test output, change alters the poll,
// and reason is the refusal expected.
struct Tamper {
  const char* name;
  std::function<void(PollLine&, const testing::Identity&)> change;
  std::string reason;  // empty: accepted
};
void PrintTo(const Tamper& t, std::ostream* os) {
  *os << t.name;
}

// Signing again after a change isolates the rule under test from the signature check.
void resign(PollLine& p, const testing::Identity& who) {
  p.data.signature = who.sign(wire::poll_v2_signed_text(p.data));
}

class PollV2Reading : public ::testing::TestWithParam<Tamper> {};

TEST_P(PollV2Reading, RefusesWhatWasNotSignedForThisRelayNow) {
  const auto bob = make_identity(2);
  auto poll = signed_poll(bob, device_id('A'));
  GetParam().change(poll, bob);
  auto request = read_request(poll.text(), now_ms, 300000, origins);
  if (GetParam().reason.empty()) {
    ASSERT_TRUE(request.has_value()) << request.error().reason;
    // An accepted poll's wait is capped at wire::max_wait_ms.
    EXPECT_LE(std::get<PollEnvelopesV2>(*request).wait_ms, wire::max_wait_ms);
  } else {
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().reason, GetParam().reason);
    // The error names the request kind, so a refusal can be reported against it.
    EXPECT_EQ(request.error().kind, "pollEnvelopesV2");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollV2Reading,
    ::testing::Values(
        Tamper{"as_signed", [](PollLine&, const testing::Identity&) {}, ""},
        Tamper{"host_in_other_case",
               [](PollLine& p, const testing::Identity& who) {
                 // A host differing only in letter case still names this relay.
                 p.data.relay = "RELAY.example:12000";
                 resign(p, who);
               },
               ""},
        Tamper{"long_wait_is_shortened",
               [](PollLine& p, const testing::Identity& who) {
                 // An hour-long wait is accepted, then shortened.
                 p.data.wait_ms = 3'600'000;
                 resign(p, who);
               },
               ""},
        Tamper{"another_relay",
               [](PollLine& p, const testing::Identity& who) {
                 // Another port is another relay. The next case uses an origin that is accepted,
                 // but changes it without signing again, so only the signature check refuses it.
                 p.data.relay = "relay.example:12001";
                 resign(p, who);
               },
               "Poll is signed for another relay"},
        Tamper{"relay_changed_after_signing",
               [](PollLine& p, const testing::Identity&) { p.data.relay = "127.0.0.1:12001"; },
               "Poll signature is not valid"},
        Tamper{"acknowledgement_added_after_signing",
               [](PollLine& p, const testing::Identity& who) {
                 // Acknowledgements are signed too, so none can be added to someone else's poll.
                 p.data.ack.push_back({who.address(), "m1"});
               },
               "Poll signature is not valid"},
        Tamper{"stale",
               [](PollLine& p, const testing::Identity& who) {
                 // One millisecond outside the 300000 ms window.
                 p.data.timestamp = now_ms - 300001;
                 resign(p, who);
               },
               "Poll timestamp is outside the accepted time window"},
        Tamper{"short_device",
               [](PollLine& p, const testing::Identity& who) {
                 // Too short for a device id.
                 p.data.device = "AAAA";
                 resign(p, who);
               },
               "Poll member 'device' must be 16 bytes in base64url"},
        Tamper{"short_nonce",
               [](PollLine& p, const testing::Identity& who) {
                 p.data.nonce = "";
                 resign(p, who);
               },
               "Poll member 'nonce' must be 16 bytes in base64url"},
        Tamper{"too_many_acknowledgements",
               [](PollLine& p, const testing::Identity& who) {
                 // One acknowledgement more than wire::max_acknowledgements.
                 p.data.ack.assign(wire::max_acknowledgements + 1, {who.address(), "m"});
                 resign(p, who);
               },
               "Poll acknowledges more than 1000 envelopes"},
        Tamper{"acknowledgement_of_no_sender",
               [](PollLine& p, const testing::Identity& who) {
                 // "x" is not a 32-byte sender key.
                 p.data.ack.push_back({"x", "m1"});
                 resign(p, who);
               },
               "Acknowledged member 'from' must be 32 bytes in base64url"}));

// A malformed or missing member is refused by naming it; the value sent is never echoed in the
// reason.
TEST(PollV2ReadingShape, NamesTheMemberNeverItsValue) {
  const auto bob = make_identity(2);
  auto json = nlohmann::json::parse(signed_poll(bob, device_id('A')).text());
  json["data"]["ack"] = "secret-looking text";
  auto request = read_request(json.dump(), now_ms, 300000, origins);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().reason, "Poll member 'ack' is missing or of the wrong type");
  json["data"].erase("ack");
  EXPECT_EQ(read_request(json.dump(), now_ms, 300000, origins).error().reason,
            "Poll member 'ack' is missing or of the wrong type");
}

}  // namespace
}  // namespace vorn::relay_server
