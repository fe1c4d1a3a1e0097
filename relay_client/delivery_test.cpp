/*
 * Plays scripted relay answers against `poll_v2` and compares each result, rendered as one string,
 * with the expected text. Each parameterised case also checks that exactly one request line
 * reached the relay, with its exact bytes. A separate test checks that a held poll may stay silent
 * for longer than the read limit.
 */
#include "relay_client/delivery.hpp"

#include <gtest/gtest.h>

#include "relay_client/test_scripted_relay.hpp"

namespace vorn::relay_client {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedRelay;

// Field order follows the request JSON checked below: to, device, relay, nonce, timestamp, waitMs,
// ack, signature.
wire::PollV2Data poll(std::uint64_t wait_ms = 0) {
  return {"K", "D", "127.0.0.1:1", "N", 5, wait_ms, {{"F", "m1"}}, "S"};
}

// Each id is followed by ';', so an empty envelope list renders as "envelopes " with its trailing
// space.
std::string shown(const std::expected<std::vector<wire::EnvelopeJson>, std::string>& result) {
  if (!result) return "error " + result.error();
  std::string ids;
  for (const auto& e : *result) ids += e.message_id + ";";
  return "envelopes " + ids;
}

constexpr const char* one_envelope =
    R"({"type":"pollEnvelopesV2Response","data":{"envelopes":[{"to":"T","from":"F","ciphertext":"C","nonce":"N","timestamp":1,"messageId":"m2","signature":"S"}]}})";

struct Case {
  const char* name;
  std::string answer;
  std::string expected;
};
// gtest prints a parameter through this overload, so failures name the case and do not dump the
// answer text.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class PollV2Answers : public ::testing::TestWithParam<Case> {};

TEST_P(PollV2Answers, BecomeEnvelopesOrOneErrorText) {
  ScriptedRelay relay({testing::send(GetParam().answer)});
  TransportLimits limits;
  limits.read = 2s;
  // `waitMs` is 0, so `poll_v2` widens the 2 s read limit only if `read_time_limit` is longer.
  const auto result = testing::run(poll_v2("127.0.0.1", relay.port(), poll(), limits));
  EXPECT_EQ(shown(result), GetParam().expected);
  // The request line ends with its line feed, which is how the relay finds where the request ends.
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(
      relay.requests()[0],
      R"({"type":"pollEnvelopesV2","data":{"to":"K","device":"D","relay":"127.0.0.1:1","nonce":"N",)"
      R"("timestamp":5,"waitMs":0,"ack":[{"from":"F","messageId":"m1"}],"signature":"S"}})"
      "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollV2Answers,
    ::testing::Values(
        Case{"envelopes", one_envelope, "envelopes m2;"},
        Case{"none", R"({"type":"pollEnvelopesV2Response","data":{"envelopes":[]}})", "envelopes "},
        Case{"version_1_relay", R"({"type":"error","data":{"message":"Unknown request type"}})",
             "error Relay speaks only version 1"},
        Case{"other_refusal",
             R"({"type":"error","data":{"message":"Relay busy, try again later"}})",
             "error Unexpected response: error"},
        Case{"version_1_answer", R"({"type":"pollEnvelopesResponse","data":[]})",
             "error Unexpected response: pollEnvelopesResponse"},
        Case{
            "envelope_without_nonce",
            R"({"type":"pollEnvelopesV2Response","data":{"envelopes":[{"to":"T","from":"F","ciphertext":"C","timestamp":1,"messageId":"m"}]}})",
            "error Parse envelope error: missing field `nonce` at line 1 column 123"},
        Case{"no_data", R"({"type":"pollEnvelopesV2Response"})",
             "error Parse envelope error: missing field `data`"},
        Case{"not_json", "Relay busy",
             "error Parse error: syntax error while parsing value - invalid literal; last read: "
             "'R' at line 1 column 1"}));

// The 2500 ms pause is longer than the 1 s read limit. The test passes only because the 5000 ms
// wait widens that limit first.
TEST(PollV2, AHeldPollMayStaySilentLongerThanOneRead) {
  ScriptedRelay relay({testing::pause(2500ms), testing::send(one_envelope)});
  TransportLimits limits;
  limits.read = 1s;
  EXPECT_EQ(shown(testing::run(poll_v2("127.0.0.1", relay.port(), poll(5000), limits))),
            "envelopes m2;");
}

}  // namespace
}  // namespace vorn::relay_client
